// Environment capture: the input's lines become the process environment, which the capture and
// the accept list read. After each input the Headers table holds exactly the entries up to the
// first one without "=", split at their first "=", and every accept row is trimmed of spaces.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/environment.h"
#include "cgi/request_state.h"
#include "fuzz/fuzz_request.h"

namespace {
std::vector<std::string> Lines(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    const auto end = input.find('\n');
    // An environment entry is a C string: whatever follows a NUL is not part of it.
    const std::string_view line = input.substr(0, end);
    lines.emplace_back(line.substr(0, line.find('\0')));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return lines;
}

// The platform counts the entries again only when the environment block moves, as it never
// does in a real process; two blocks used in turn make every input a new block.
char** EnvironmentBlock(std::vector<std::string>& entries) {
  static std::array<std::vector<char*>, 2> blocks;
  static std::size_t turn = 0;
  std::vector<char*>& block = blocks[turn ^= 1];
  block.clear();
  for (std::string& entry : entries) block.push_back(entry.data());
  block.push_back(nullptr);
  return block.data();
}

void CheckHeaders(const std::vector<std::string>& entries) {
  std::size_t expected = 0;
  for (const std::string& entry : entries) {
    const auto equals = entry.find('=');
    if (entry.empty() || equals == std::string::npos) break;
    fuzz::Require(expected < static_cast<std::size_t>(State.HeaderCount), "an entry was lost");
    const HeaderEntry& row = State.Headers[expected];
    fuzz::Require(row.Name == entry.substr(0, equals) && row.Value == entry.substr(equals + 1),
                  "a header row differs from its entry");
    ++expected;
  }
  fuzz::Require(expected == static_cast<std::size_t>(State.HeaderCount), "a header row too many");
}

void CheckAcceptRows() {
  for (std::int16_t i = 0; i < State.AcceptCount; ++i) {
    const AcceptEntry& row = State.AcceptList[static_cast<std::size_t>(i)];
    for (const std::string& text : {row.MediaRange, row.Parameters}) {
      fuzz::Require(text.empty() || (text.front() != ' ' && text.back() != ' '),
                    "an accept row keeps a blank at an end");
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> entries = Lines({reinterpret_cast<const char*>(data), size});
  fuzz::ResetRequest();
  char** saved = environ;
  environ = EnvironmentBlock(entries);
  const bool ended = fuzz::EndsRequest(GetEnvironmentVariables);
  environ = saved;
  if (ended) return 0;
  CheckHeaders(entries);
  if (!fuzz::EndsRequest(ParseAcceptInfo)) CheckAcceptRows();
  return 0;
}
