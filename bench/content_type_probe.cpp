// What content identification costs a process: its first call, which loads libmagic's database,
// and a later call on each given file's head, as a resident FastCGI process makes it for every
// upload. Beside the files, two heads that no rule names early: 64 KiB of random bytes and 64 KiB
// of plain text. One measurement of the first call per run: run the probe several times.
//
// Usage: parcelgate_content_type_probe ROUNDS FILE...; prints the first call's milliseconds, then
// for each head the mean microseconds of ROUNDS later calls and the type named.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {
using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string FileHead(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return bytes.substr(0, platform::kContentTypeHeadBytes);
}

std::string RandomHead() {
  std::mt19937_64 rng(1);
  std::string out(platform::kContentTypeHeadBytes, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string TextHead() {
  std::string out;
  while (out.size() < platform::kContentTypeHeadBytes) out += "A line of plain words.\n";
  out.resize(platform::kContentTypeHeadBytes);
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROUNDS FILE...\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::pair<std::string, std::string>> heads;
  for (int i = 2; i < argc; ++i) heads.emplace_back(argv[i], FileHead(argv[i]));
  heads.emplace_back("64 KiB random bytes", RandomHead());
  heads.emplace_back("64 KiB plain text", TextHead());

  const Clock::time_point first = Clock::now();
  platform::IdentifyContentType(heads.front().second);
  std::printf("first call: %.2f ms\n", MicrosecondsSince(first) / 1000);
  for (const auto& [name, head] : heads) {
    std::string type;
    const Clock::time_point start = Clock::now();
    for (int r = 0; r < rounds; ++r) type = platform::IdentifyContentType(head);
    std::printf("later call: %8.1f us  %-24s %s\n", MicrosecondsSince(start) / rounds, type.c_str(),
                name.c_str());
  }
  return 0;
}
