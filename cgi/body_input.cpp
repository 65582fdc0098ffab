#include "cgi/body_input.h"

#include <algorithm>

#include "cgi/request_state.h"

std::size_t ReadBody(platform::Handle input, char* dst, std::size_t n, std::int64_t limit) {
  return State.InputBuffer.Take(input, dst, n, limit);
}

std::string_view NextBodyBytes(platform::Handle input, std::size_t n, std::int64_t limit) {
  return State.InputBuffer.Next(input, n, limit);
}

void DiscardBody(platform::Handle input, std::int64_t left,
                 std::chrono::steady_clock::time_point deadline) {
  left -= static_cast<std::int64_t>(State.InputBuffer.ReadAheadLength());
  char* scratch = State.InputBuffer.Forget();
  while (left > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    const auto want = std::min<std::int64_t>(left, static_cast<std::int64_t>(kBodyBlock));
    const std::size_t got =
        platform::ReadWithin(input, scratch, static_cast<std::size_t>(want),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (got == 0) return;
    left -= static_cast<std::int64_t>(got);
  }
}
