#include "cgi/body_input.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
constexpr std::size_t kReadAhead = kBodyReadMax;

struct ReadAhead {
  std::vector<char> data = std::vector<char>(kReadAhead);
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t Held() const { return end - begin; }
};

ReadAhead& Block() {
  static ReadAhead block;
  return block;
}

// Reads until the block holds n bytes, the limit is reached or the input ends.
void Top(platform::Handle input, std::size_t n, std::int64_t limit) {
  ReadAhead& b = Block();
  if (b.begin > 0) {
    std::memmove(b.data.data(), b.data.data() + b.begin, b.Held());
    b.end = b.Held();
    b.begin = 0;
  }
  while (b.Held() < n && static_cast<std::int64_t>(b.Held()) < limit) {
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(b.data.size() - b.end),
                               limit - static_cast<std::int64_t>(b.Held())));
    const std::size_t got = platform::Read(input, b.data.data() + b.end, wanted);
    if (got == 0) return;
    b.end += got;
  }
}
}  // namespace

std::size_t ReadBody(platform::Handle input, char* dst, std::size_t n, std::int64_t limit) {
  ReadAhead& b = Block();
  if (n > b.data.size()) n = b.data.size();
  if (b.Held() < n) Top(input, n, limit);
  const std::size_t count = std::min(n, b.Held());
  std::memcpy(dst, b.data.data() + b.begin, count);
  b.begin += count;
  return count;
}

void ResetBodyInput() { Block().begin = Block().end = 0; }
