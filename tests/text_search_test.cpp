// The byte search under both of its algorithms: glibc's memmem (the native build) and the
// portable search that the Windows build runs.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindBytes(c.haystack, c.needle), c.at) << c.haystack << " / " << c.needle;
    EXPECT_EQ(FindBytesPortable(c.haystack, c.needle), c.at) << c.haystack << " / " << c.needle;
  }
}

}  // namespace
