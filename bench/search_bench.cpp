// The search for the delimiter as the decoder runs it: 30,000-byte windows, each overlapping the
// one before by the held-back margin, over 512 KiB of random bytes and of the bench's stress
// bytes (line ends, dashes and every prefix of the delimiter), which stay in the cache as a
// block of the read-ahead does. The program's two searches next to the ones they were chosen
// over: glibc's memmem, Boyer-Moore-Horspool, memchr on the delimiter's rarest byte in the stress
// bytes, and an SSE2 filter on its first and last byte.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/text.h"

namespace {
constexpr std::string_view kDelimiter = "------WebKitFormBoundary7MA4YWxkTrZu0gW";
constexpr std::size_t kBytes = 512 * 1024;
constexpr std::size_t kWindow = 30000;
constexpr std::size_t npos = std::string_view::npos;

std::string RandomBytes() {
  std::mt19937_64 rng(1);
  std::string out(kBytes, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// As bench/body.py makes them: pieces that each look like the start of the delimiter, with a
// few random bytes between them, and no whole delimiter.
std::string StressBytes() {
  std::vector<std::string> pieces = {
      "\r\n", "\r", "\n", "-", "--", "----", std::string(40, '-'), "\r\n--", "\r\n\r\n"};
  for (std::size_t n = 1; n < kDelimiter.size(); ++n) {
    pieces.push_back("\r\n" + std::string(kDelimiter.substr(0, n)));
    pieces.emplace_back(kDelimiter.substr(0, n));
  }
  std::mt19937_64 rng(1);
  std::string out;
  while (out.size() < kBytes) {
    if (rng() % 10 == 0) {
      for (std::size_t n = 1 + rng() % 16; n > 0; --n) out += static_cast<char>(rng());
    } else {
      out += pieces[rng() % pieces.size()];
    }
  }
  out.resize(kBytes);
  for (std::size_t at = out.find(kDelimiter); at != npos; at = out.find(kDelimiter)) {
    out[at + kDelimiter.size() - 1] = '\0';
  }
  return out;
}

std::size_t Memmem(std::string_view h, std::string_view n) {
  const void* at = memmem(h.data(), h.size(), n.data(), n.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - h.data()) : npos;
}

std::size_t Horspool(std::string_view h, std::string_view n) {
  const auto at =
      std::search(h.begin(), h.end(), std::boyer_moore_horspool_searcher(n.begin(), n.end()));
  return at == h.end() ? npos : static_cast<std::size_t>(at - h.begin());
}

// memchr on the delimiter byte that is rarest in the stress bytes ('g', one before the last),
// then a comparison at each hit.
std::size_t MemchrRarest(std::string_view h, std::string_view n) {
  const std::size_t r = n.size() - 2;
  if (h.size() < n.size()) return npos;
  const char* p = h.data() + r;
  const char* end = h.data() + (h.size() - n.size()) + r + 1;
  while (p < end) {
    const auto* q =
        static_cast<const char*>(std::memchr(p, n[r], static_cast<std::size_t>(end - p)));
    if (q == nullptr) break;
    if (std::memcmp(q - r, n.data(), n.size()) == 0)
      return static_cast<std::size_t>(q - r - h.data());
    p = q + 1;
  }
  return npos;
}

// SSE2, 16 positions a step: the delimiter's first byte and its last.
std::size_t FirstAndLast(std::string_view h, std::string_view n) {
  const std::size_t m = n.size();
  if (h.size() < m) return npos;
  const __m128i first = _mm_set1_epi8(n.front()), last = _mm_set1_epi8(n.back());
  const std::size_t end = h.size() - m;
  std::size_t i = 0;
  for (; i + 16 <= end + 1; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + i + m - 1));
    for (unsigned mask = static_cast<unsigned>(
             _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
         mask != 0; mask &= mask - 1) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(h.data() + at, n.data(), m) == 0) return at;
    }
  }
  const std::size_t rest = h.substr(i).find(n);
  return rest == npos ? npos : i + rest;
}

using Search = std::size_t (*)(std::string_view, std::string_view);

void Windows(benchmark::State& state, Search search, bool stress) {
  static const std::string random = RandomBytes(), stressed = StressBytes();
  const std::string_view bytes = stress ? stressed : random;
  const std::size_t step = kWindow - (kDelimiter.size() + 2);
  for (auto _ : state) {
    std::size_t found = 0;
    for (std::size_t at = 0; at + kWindow <= bytes.size(); at += step) {
      found += search(bytes.substr(at, kWindow), kDelimiter) != npos;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

#define SEARCH(name, search)                                \
  BENCHMARK_CAPTURE(Windows, name##_random, search, false); \
  BENCHMARK_CAPTURE(Windows, name##_stress, search, true)

SEARCH(FindBytes, FindBytes);
SEARCH(FindBytesPortable, FindBytesPortable);
SEARCH(memmem, Memmem);
SEARCH(horspool, Horspool);
SEARCH(memchr_rarest, MemchrRarest);
SEARCH(sse2_first_last, FirstAndLast);
}  // namespace

BENCHMARK_MAIN();
