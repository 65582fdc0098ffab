// The byte search that every uploaded byte passes through (the search for the delimiter).
//
// A needle of two or more bytes is first looked for by its last two bytes, 64 positions a step
// with SSE2, which every x86-64 processor has (the Windows build included), or with AVX2 where the
// processor has it (the Linux build); only where both bytes match is the whole needle compared. The
// tail of a boundary is the random part that browsers make, rare in any file, while its leading
// dashes, line ends and the delimiter's prefixes are common: a filter on the first byte would stop
// at almost every position of such content. Should a body make candidates common all the same, the
// rest of the haystack goes to a search that is linear in the worst case, so that no body can
// make the search quadratic.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include "cgi/text.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {
constexpr std::size_t npos = std::string_view::npos;

using Search = std::size_t (*)(std::string_view haystack, std::string_view needle);

// Boyer-Moore with the good-suffix rule: linear up to the first occurrence.
std::size_t BoyerMoore(std::string_view haystack, std::string_view needle) {
  const auto at = std::search(haystack.begin(), haystack.end(),
                              std::boyer_moore_searcher(needle.begin(), needle.end()));
  return at == haystack.end() ? npos : static_cast<std::size_t>(at - haystack.begin());
}

#if defined(__GLIBC__)
// glibc's two-way memmem, linear in the worst case.
std::size_t Memmem(std::string_view haystack, std::string_view needle) {
  const void* at = memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data()) : npos;
}
#endif

// Each candidate costs a comparison of the whole needle; once the compared bytes pass the scanned
// ones by this much, the filter does no good and the linear search takes over.
constexpr std::size_t kCandidateAllowance = 4096;
// The answer of a step that found nothing yet.
constexpr std::size_t kNoMatch = npos - 1;

// A step of 64 positions from at whose candidates are the bits of mask (bit k: position at + k);
// a mask of 0 says that no step before at has any.
struct Step {
  std::size_t at;
  std::uint64_t mask;
};

// The next step from at, before end, that has candidates. tail points at the haystack's byte that
// stands for the needle's second to last byte at position 0; a and b are the needle's last two
// bytes. The vector loops call nothing, so that their values stay in registers.
using NextStep = Step (*)(const char* tail, char a, char b, std::size_t at, std::size_t end);

#if defined(__SSE2__)
Step NextSse2(const char* tail, char a, char b, std::size_t at, std::size_t end) {
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  for (; at < end; at += 64) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const char* p = tail + at + 16 * k;
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const int both =
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb)));
      mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(both)) << (16 * k);
    }
    if (mask != 0) return {at, mask};
  }
  return {at, 0};
}
#endif

#if defined(__x86_64__) && defined(__GLIBC__)
// Not on Windows, where GCC cannot align the stack for a 32-byte value that it might spill.
#define PARCELGATE_AVX2 1
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

__attribute__((target("avx2"))) Step NextAvx2(const char* tail, char a, char b, std::size_t at,
                                              std::size_t end) {
  const __m256i va = _mm256_set1_epi8(a), vb = _mm256_set1_epi8(b);
  for (; at < end; at += 64) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 2; ++k) {
      const char* p = tail + at + 32 * k;
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
      const int both = _mm256_movemask_epi8(
          _mm256_and_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb)));
      mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(both)) << (32 * k);
    }
    if (mask != 0) return {at, mask};
  }
  return {at, 0};
}
#endif

class TailFilter {
 public:
  // linear is the search that takes over once candidates cost too much.
  TailFilter(std::string_view haystack, std::string_view needle, Search linear)
      : h_(haystack), n_(needle), last_(haystack.size() - needle.size()), linear_(linear) {}

  // The first match: steps of 64 positions by next while they fit, then one by one.
  std::size_t Find(NextStep next) {
    const char* tail = h_.data() + n_.size() - 2;
    const char a = n_[n_.size() - 2], b = n_[n_.size() - 1];
    const std::size_t end = last_ + 1 >= 64 ? last_ + 1 - 63 : 0;
    Step step = next(tail, a, b, 0, end);
    for (; step.mask != 0; step = next(tail, a, b, step.at + 64, end)) {
      if (const std::size_t r = CheckStep(step); r != kNoMatch) return r;
    }
    return Finish(step.at);
  }

  // The positions from i on, one by one.
  std::size_t Finish(std::size_t i) {
    const char a = n_[n_.size() - 2], b = n_[n_.size() - 1];
    for (; i <= last_; ++i) {
      if (h_[i + n_.size() - 2] != a || h_[i + n_.size() - 1] != b) continue;
      if (const std::size_t r = Check(i); r != kNoMatch) return r;
    }
    return npos;
  }

 private:
  // The match among a step's candidates, the linear search's answer, or kNoMatch.
  std::size_t CheckStep(Step step) {
    for (; step.mask != 0; step.mask &= step.mask - 1) {
      const std::size_t r = Check(step.at + static_cast<std::size_t>(__builtin_ctzll(step.mask)));
      if (r != kNoMatch) return r;
    }
    return kNoMatch;
  }

  std::size_t Check(std::size_t at) {
    if (std::memcmp(h_.data() + at, n_.data(), n_.size()) == 0) return at;
    compared_ += n_.size();
    if (compared_ <= at + kCandidateAllowance) return kNoMatch;
    const std::size_t rest = linear_(h_.substr(at + 1), n_);
    return rest == npos ? npos : at + 1 + rest;
  }

  std::string_view h_;
  std::string_view n_;
  std::size_t last_;  // the last position at which a match can start
  Search linear_;
  std::size_t compared_ = 0;
};

// The answer when no filter is needed: an empty needle, one byte, or a haystack shorter than the
// needle; kNoMatch otherwise.
std::size_t Trivial(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return haystack.empty() ? npos : 0;
  // An empty view may hold no pointer at all, which memchr must never be given.
  if (haystack.size() < needle.size()) return npos;
  if (needle.size() > 1) return kNoMatch;
  const void* at = std::memchr(haystack.data(), needle[0], haystack.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data()) : npos;
}

std::size_t Portable(std::string_view haystack, std::string_view needle, Search linear) {
  TailFilter filter(haystack, needle, linear);
#if defined(__SSE2__)
  return filter.Find(NextSse2);
#else
  return filter.Finish(0);
#endif
}
}  // namespace

std::size_t FindBytesPortable(std::string_view haystack, std::string_view needle) {
  if (const std::size_t answer = Trivial(haystack, needle); answer != kNoMatch) return answer;
  return Portable(haystack, needle, BoyerMoore);
}

std::size_t FindBytes(std::string_view haystack, std::string_view needle) {
#if defined(__GLIBC__)
  if (const std::size_t answer = Trivial(haystack, needle); answer != kNoMatch) return answer;
#if defined(PARCELGATE_AVX2)
  if (kHasAvx2) return TailFilter(haystack, needle, Memmem).Find(NextAvx2);
#endif
  return Portable(haystack, needle, Memmem);
#else
  return FindBytesPortable(haystack, needle);
#endif
}
