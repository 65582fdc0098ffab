// The request layer's text helpers that the decoders and the headers share: Split and Trim.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/text.h"
#include "platform/failure.h"

namespace {

TEST(Split, GivesEveryPieceBetweenTheSeparators) {
  const std::pair<std::string, std::vector<std::string_view>> cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,,b,", {"a", "", "b", ""}},
      {",", {"", ""}},
      {"a, b", {"a", " b"}},
  };
  for (const auto& [text, pieces] : cases) {
    EXPECT_EQ(Split(text, ","), pieces) << text;
  }
  EXPECT_EQ(Split("a&&b", "&&"), (std::vector<std::string_view>{"a", "b"}));
}

// A separator more than 32767 bytes after the last one is past a 16-bit position; one at that
// distance from the start but near the last is not.
TEST(Split, KeepsPositionsSixteenBit) {
  const std::string far = std::string(32767, 'x') + ",";
  try {
    Split(far, ",");
    ADD_FAILURE() << "no overflow";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), failure::kOverflow);
  }
  const std::string near = std::string(32766, 'x') + ",";
  EXPECT_EQ(Split(near + near, ",").size(), 3u);
}

TEST(Trim, DropsTheGivenBlanksAtBothEnds) {
  EXPECT_EQ(Trim(" \ta b\t ", kBlanks), "a b");
  EXPECT_EQ(Trim(" \ta b\t ", " "), "\ta b\t");
  EXPECT_EQ(Trim(" \t ", kBlanks), "");
}

}  // namespace
