// The 16-bit and 32-bit limits of counts, counters and positions: past the range is failure 6.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/failure.h"

template <typename Narrow>
Narrow CheckedNarrow(long long value) {
  if (value < std::numeric_limits<Narrow>::min() || value > std::numeric_limits<Narrow>::max()) {
    throw Failure(failure::kOverflow);
  }
  return static_cast<Narrow>(value);
}

inline std::int16_t ToInt16(long long value) { return CheckedNarrow<std::int16_t>(value); }
inline std::int32_t ToInt32(long long value) { return CheckedNarrow<std::int32_t>(value); }

inline std::int16_t Add16(std::int16_t a, long long b) { return ToInt16(a + b); }
inline std::int32_t Add32(std::int32_t a, long long b) { return ToInt32(a + b); }
