// The byte search as the native build runs it and as the Windows build runs it, on the layouts
// that its filter, its steps of 64 positions and its linear fallback treat differently.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cgi/text.h"

namespace {

constexpr auto npos = std::string_view::npos;

TEST(TextSearch, BothSearchesAnswerAlike) {
  struct Case {
    std::string haystack, needle;
    std::size_t at;
  };
  const Case cases[] = {
      {"", "", npos},
      {"abc", "", 0},
      {"", "a", npos},
      {"ab", "abc", npos},
      {"aaab", "aab", 1},
      {"xx--b--bound", "--bound", 5},
      {"--bound--bound", "--bound", 0},
      {"abcabd", "abd", 3},
      {"abcabc", "abd", npos},
      {std::string("a\0\xff\r\n\0\xff", 7), std::string("\0\xff", 2), 1},
      {"abc", "c", 2},
      {"abc", "d", npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindBytes(c.haystack, c.needle), c.at) << c.haystack << " / " << c.needle;
    EXPECT_EQ(FindBytesPortable(c.haystack, c.needle), c.at) << c.haystack << " / " << c.needle;
  }
}

// Every prefix of the needle, over and over: the content that stops a filter on its first byte
// at every position.
std::string Prefixes(std::string_view needle, std::size_t size) {
  std::string out;
  for (std::size_t n = 1; out.size() < size; n = n % (needle.size() - 1) + 1) {
    out += needle.substr(0, n);
  }
  out.resize(size);
  return out;
}

// Both searches give what std::string_view::find gives.
void ExpectLikeFind(std::string_view haystack, std::string_view needle) {
  const std::size_t expected = haystack.find(needle);
  ASSERT_EQ(FindBytes(haystack, needle), expected)
      << "needle of " << needle.size() << " in " << haystack.size() << " bytes";
  ASSERT_EQ(FindBytesPortable(haystack, needle), expected)
      << "needle of " << needle.size() << " in " << haystack.size() << " bytes";
}

TEST(TextSearch, FindsTheFirstMatchAtEveryOffsetAndEveryLength) {
  const std::vector<std::string> needles = {
      "\r\n", "--b", "------WebKitFormBoundary7MA4YWxkTrZu0gW", std::string(63, '-') + "x",
      std::string(200, 'Z') + "-"};
  for (const std::string& needle : needles) {
    for (std::size_t size = 0; size <= 200; ++size) {
      const std::string filler = Prefixes(needle, size);
      ExpectLikeFind(filler, needle);
      for (std::size_t at = 0; at + needle.size() <= size; ++at) {
        std::string haystack = filler;
        haystack.replace(at, needle.size(), needle);
        ExpectLikeFind(haystack, needle);
      }
    }
  }
}

TEST(TextSearch, ContentFullOfCandidatesStillGivesTheFirstMatch) {
  // Every position (every other one in the second case) holds the needle's last two bytes, so
  // that the search passes to its linear fallback after some hundred positions; the match lies
  // before, around and after that point.
  const std::string needle = "b" + std::string(40, 'a');
  const std::string dense(70000, 'a');
  std::string pairs;
  while (pairs.size() < dense.size()) pairs += "ab";
  ExpectLikeFind(dense, needle);
  ExpectLikeFind(pairs, "cabab");
  for (std::size_t at : {0, 1, 63, 64, 100, 130, 4000, 29998, 69959}) {
    std::string haystack = dense;
    haystack.replace(at, needle.size(), needle);
    ExpectLikeFind(haystack, needle);
    std::string alternating = pairs;
    alternating.replace(at, 5, "cabab");
    ExpectLikeFind(alternating, "cabab");
  }
}

}  // namespace
