// FastCGI from a web server that keeps no rule: the input is the byte stream of a connection,
// read as the responder reads it, and alone as a PARAMS stream's name-value pairs. Whatever the
// lengths say, nothing is read past the input, every pair's bytes lie inside it, the connection
// raises nothing (a stream that breaks the protocol is its trouble, failure 5), and each request
// gets one END_REQUEST however often it is ended.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "cgi/fastcgi/connection.h"
#include "cgi/fastcgi/records.h"
#include "fuzz/fuzz_request.h"

namespace {
// What the harness ends each request with, to be counted among the answers.
constexpr std::uint32_t kEndStatus = 7;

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
  fuzz::Require(fastcgi::GetValuesResult(input).size() <= fastcgi::kMaxContent,
                "a GET_VALUES answer past one record");
}

// The web server's end of the connection: sends the input, then its end, and keeps what the
// program answers, at once, so that neither side waits on a full socket.
void Peer(int fd, std::string_view input, std::string& answers) {
  char block[65536];
  for (bool open = true;;) {
    if (input.empty() && open) {
      shutdown(fd, SHUT_WR);
      open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (open ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) continue;
    if (open && (p.revents & POLLOUT)) {
      const ssize_t n = send(fd, input.data(), input.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN) input = {};
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, block, sizeof block, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return;
      if (n > 0) answers.append(block, static_cast<std::size_t>(n));
    }
  }
}

// The END_REQUEST records of the harness's requests among the answers.
std::size_t EndsAnswered(std::string_view answers) {
  std::size_t ends = 0;
  while (answers.size() >= fastcgi::kHeaderSize) {
    const fastcgi::Header header = fastcgi::DecodeHeader(answers);
    const std::size_t whole = fastcgi::kHeaderSize + header.contentLength + header.paddingLength;
    fuzz::Require(whole <= answers.size(), "an answer record cut off");
    if (header.type == fastcgi::kEndRequest &&
        answers.substr(fastcgi::kHeaderSize, 8) == fastcgi::EndRequestBody(kEndStatus, 0)) {
      ++ends;
    }
    answers.remove_prefix(whole);
  }
  fuzz::Require(answers.empty(), "answers that end inside a header");
  return ends;
}

void CheckConnection(std::string_view input) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  std::string answers;
  std::thread peer(Peer, fds[1], input, std::ref(answers));
  std::size_t requests = 0;
  std::size_t body = 0;
  {
    fastcgi::Connection connection(fds[0], std::chrono::seconds(5));
    while (const auto variables = connection.NextRequest()) {
      ++requests;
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
      connection.EndRequest(kEndStatus);
      connection.EndRequest(kEndStatus);
      connection.WriteStdout("after the end");
      if (!connection.KeepConnection()) break;
    }
    if (const auto& trouble = connection.Trouble()) {
      fuzz::Require(trouble->number() == failure::kInvalidArgument,
                    "a stream refused with another failure");
    }
  }
  close(fds[0]);
  peer.join();
  close(fds[1]);
  fuzz::Require(EndsAnswered(answers) == requests, "a request without one END_REQUEST");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckPairs(input);
  CheckConnection(input);
  return 0;
}
