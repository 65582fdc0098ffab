// FastCGI from a web server that keeps no rule: the input is the byte stream of a connection,
// read as the responder reads it, and alone as a PARAMS stream's name-value pairs. Whatever the
// lengths say, nothing is read past the input, every pair's bytes lie inside it, and a stream
// that breaks the protocol is refused with failure 5 and nothing else.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/fastcgi/connection.h"
#include "cgi/fastcgi/records.h"
#include "fuzz/fuzz_request.h"

namespace {
void CheckPairs(std::string_view input) {
  try {
    std::size_t bytes = 0;
    std::string again;
    const auto pairs = fastcgi::DecodePairs(input);
    for (const fastcgi::Pair& pair : pairs) {
      bytes += pair.name.size() + pair.value.size();
      fastcgi::AppendPair(again, pair.name, pair.value);
    }
    fuzz::Require(bytes <= input.size(), "the pairs hold more bytes than the input");
    fuzz::Require(fastcgi::DecodePairs(again) == pairs, "the pairs do not survive their encoding");
  } catch (const Failure& f) {
    fuzz::Require(f.number() == failure::kInvalidArgument, "pairs refused with another failure");
  }
}

// The connection reads the input from a pipe; what it answers goes to the pipe's read end,
// where a write fails and is dropped, as one to a server that went away is.
void CheckConnection(std::string_view input) {
  int fds[2];
  if (pipe(fds) != 0) return;
  fuzz::Require(write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size()),
                "the input does not fit the pipe");
  close(fds[1]);
  fastcgi::Connection connection(fds[0]);
  std::size_t body = 0;
  try {
    while (const auto variables = connection.NextRequest()) {
      for (const std::string& entry : *variables) {
        fuzz::Require(entry.find('=') != 0 && entry.find('=') != std::string::npos &&
                          entry.find('\0') == std::string::npos,
                      "a variable that no environment holds");
      }
      char block[4096];
      for (std::size_t n; (n = connection.ReadStdin(block, sizeof block, std::nullopt)) > 0;) {
        body += n;
      }
      fuzz::Require(body <= input.size(), "more body than input");
      connection.EndRequest(0);
      if (!connection.KeepConnection()) break;
    }
  } catch (const Failure& f) {
    fuzz::Require(f.number() == failure::kInvalidArgument, "a stream refused with another failure");
  }
  close(fds[0]);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckPairs(input);
  CheckConnection(input);
  return 0;
}
