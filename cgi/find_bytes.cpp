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

class TailFilter {
 public:
  // linear is the search that takes over once candidates cost too much.
  TailFilter(std::string_view haystack, std::string_view needle, Search linear)
      : h_(haystack), n_(needle), last_(haystack.size() - needle.size()), linear_(linear) {}

  std::string_view Needle() const { return n_; }
  // The bytes that a step of 64 positions from i compares with the needle's last two bytes.
  const char* Tail(std::size_t i) const { return h_.data() + i + n_.size() - 2; }
  // True while a step of 64 positions from i stays within the haystack.
  bool StepFits(std::size_t i) const { return i + 64 <= last_ + 1; }

  // Checks the candidates of a step from i (bit k: position i + k); the match, the linear
  // search's answer, or kNoMatch.
  std::size_t CheckStep(std::size_t i, std::uint64_t mask) {
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t r = Check(i + static_cast<std::size_t>(__builtin_ctzll(mask)));
      if (r != kNoMatch) return r;
    }
    return kNoMatch;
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

#if defined(__SSE2__)
std::size_t ScanSse2(TailFilter& filter, std::size_t& i) {
  const std::string_view n = filter.Needle();
  const __m128i a = _mm_set1_epi8(n[n.size() - 2]), b = _mm_set1_epi8(n[n.size() - 1]);
  std::size_t at = i;
  for (; filter.StepFits(at); at += 64) {
    const char* tail = filter.Tail(at);
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail + 16 * k));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail + 16 * k + 1));
      const int both = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b)));
      mask |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(both)) << (16 * k);
    }
    if (mask == 0) continue;
    if (const std::size_t r = filter.CheckStep(at, mask); r != kNoMatch) return r;
  }
  i = at;
  return kNoMatch;
}
#endif

#if defined(__x86_64__) && defined(__GLIBC__)
// Not on Windows, where GCC cannot align the stack for a 32-byte value that it might spill.
#define PARCELGATE_AVX2 1
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

__attribute__((target("avx2"))) std::size_t ScanAvx2(TailFilter& filter, std::size_t& i) {
  const std::string_view n = filter.Needle();
  const __m256i a = _mm256_set1_epi8(n[n.size() - 2]), b = _mm256_set1_epi8(n[n.size() - 1]);
  std::size_t at = i;
  for (; filter.StepFits(at); at += 64) {
    const char* tail = filter.Tail(at);
    std::uint64_t mask = 0;
    for (int k = 0; k < 2; ++k) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail + 32 * k));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail + 32 * k + 1));
      const int both =
          _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(y, b)));
      mask |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(both)) << (32 * k);
    }
    if (mask == 0) continue;
    if (const std::size_t r = filter.CheckStep(at, mask); r != kNoMatch) return r;
  }
  i = at;
  return kNoMatch;
}
#endif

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
  std::size_t i = 0;
#if defined(__SSE2__)
  if (const std::size_t found = ScanSse2(filter, i); found != kNoMatch) return found;
#endif
  return filter.Finish(i);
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
  if (kHasAvx2) {
    TailFilter filter(haystack, needle, Memmem);
    std::size_t i = 0;
    const std::size_t found = ScanAvx2(filter, i);
    return found == kNoMatch ? filter.Finish(i) : found;
  }
#endif
  return Portable(haystack, needle, Memmem);
#else
  return FindBytesPortable(haystack, needle);
#endif
}
