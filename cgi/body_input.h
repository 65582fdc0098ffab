// The request body from standard input, through a read-ahead block so that a large body costs
// few system calls. Each call delivers what a single read of a file would: n bytes, or fewer
// only when the input ends first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

inline constexpr std::size_t kBodyReadMax = 256 * 1024;

// Bytes read from standard input and not yet delivered, in data[begin, end). The block is
// allocated on first use, so that a request that reads no body costs nothing.
struct ReadAhead {
  std::vector<char> data;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t Held() const { return end - begin; }
};

// Delivers up to n bytes (n at most kBodyReadMax) into dst. limit is the number of body bytes the
// caller may still take (the read-ahead never reads past it). Returns the count delivered; fewer
// than n means the input ended.
std::size_t ReadBody(platform::Handle input, char* dst, std::size_t n, std::int64_t limit);

// Reads and drops up to left body bytes, what the read-ahead holds first, until the input ends or
// the deadline passes.
void DiscardBody(platform::Handle input, std::int64_t left,
                 std::chrono::steady_clock::time_point deadline);
