#include "cgi/body_input.h"

#include <algorithm>
#include <cstring>

#include "cgi/request_state.h"

namespace {
// Reads until the block holds n bytes, the limit is reached or the input ends.
void Top(platform::Handle input, std::size_t n, std::int64_t limit) {
  ReadAhead& b = State.BodyReadAhead;
  if (b.data.empty()) b.data.resize(kBodyReadMax);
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
  ReadAhead& b = State.BodyReadAhead;
  n = std::min(n, kBodyReadMax);
  if (b.Held() < n) Top(input, n, limit);
  const std::size_t count = std::min(n, b.Held());
  std::memcpy(dst, b.data.data() + b.begin, count);
  b.begin += count;
  return count;
}

void DiscardBody(platform::Handle input, std::int64_t left,
                 std::chrono::steady_clock::time_point deadline) {
  ReadAhead& b = State.BodyReadAhead;
  left -= static_cast<std::int64_t>(b.Held());
  b.begin = b.end = 0;
  if (b.data.empty()) b.data.resize(kBodyReadMax);
  while (left > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    const auto want = std::min<std::int64_t>(left, static_cast<std::int64_t>(b.data.size()));
    const std::size_t got =
        platform::ReadWithin(input, b.data.data(), static_cast<std::size_t>(want),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (got == 0) return;
    left -= static_cast<std::int64_t>(got);
  }
}
