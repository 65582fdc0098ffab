// The log line's escaping: whatever a client sends stays inside one value of one line.
#include "cgi/log_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// Checks the three steps that make up a log line: escaping a value, joining the fields and writing
// the time. A value stays bare unless it is empty or holds a character that needs quoting; bytes
// outside printable ASCII become escapes, so a line stays one line.
TEST(LogLine, EscapesEveryValueThatCouldBreakOrForgeTheLine) {
  // The length of 10 given to the std::string keeps the NUL, which would otherwise end the text
  // after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"", "\"\""},
      {"two words.txt", "\"two words.txt\""},
      {"a\nb outcome=kept", "\"a\\nb outcome=kept\""},
      {"x=1", "\"x=1\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Users\\a.txt", "\"C:\\\\Users\\\\a.txt\""},
      {"tab\there\rcr", "\"tab\\there\\rcr\""},
      {std::string("nul\0bell\a\x1b", 10), "\"nul\\x00bell\\x07\\x1b\""},
      {"caf\xc3\xa9 \x80\xff", "\"caf\\xc3\\xa9 \\x80\\xff\""},
      {"del\x7f", "\"del\\x7f\""},
      {"<b>&amp;</b>", "<b>&amp;</b>"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(LogValue(value), want) << value;
}

TEST(LogLine, JoinsTheFieldsWithBlanks) {
  // The label is quoted for its blanks, while the plain values stay bare.
  EXPECT_EQ(LogLine({{"outcome", "error"}, {"label", "main - call CGI_Main"}, {"error", "76"}}),
            "outcome=error label=\"main - call CGI_Main\" error=76");
  EXPECT_EQ(LogLine({}), "");
}

TEST(LogLine, WritesTheTimeInUtcWithMilliseconds) {
  using namespace std::chrono;
  // Covers the epoch and the last millisecond of a leap day.
  const std::pair<system_clock::time_point, std::string> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} + milliseconds{999},
       "2024-02-29T23:59:59.999Z"},
      // Below a millisecond is cut, never rounded up into the next second.
      {sys_days{year{2026} / 12 / 22} + hours{7} + minutes{6} + seconds{57} + microseconds{525999},
       "2026-12-22T07:06:57.525Z"},
  };
  for (const auto& [moment, want] : cases) EXPECT_EQ(LogTime(moment), want);
}

}  // namespace
