// Capture of the CGI variables, the header table and the accept list.
#include "cgi/environment.h"

#include <gtest/gtest.h>

#include "cgi/request_state.h"
#include "tests/harness.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// Runs GetEnvironmentVariables over exactly the given entries.
void Capture(std::vector<std::string> entries) {
  // The pointers lead into the strings of entries, which is taken by value so that they stay
  // writable and alive until the function returns.
  std::vector<char*> block;
  for (auto& e : entries) block.push_back(e.data());
  // A null pointer is the only mark of the end of an environ array.
  block.push_back(nullptr);
  char** saved = environ;
  environ = block.data();
  // Without the reset, a second Capture in the same test would start from the members and the
  // header count of the first.
  State.Reset();
  GetEnvironmentVariables();
  environ = saved;
}

// Names are matched in upper case, so Path fills SearchPath, while the header table keeps the
// spelling and the raw value. PATH_INFO therefore appears twice: normalised in Variables, and with
// its backslashes in Headers[2].
TEST(Environment, FillsMembersByUpperCasedNameAndKeepsHeadersAsFound) {
  Capture({"Path=/bin", "SystemRoot=C:\\Windows", "PATH_INFO=\\scripts\\upload\\",
           "HTTP_HOST=a.example", "HOST=b.example", "HTTP_CONNECTION=Keep_Alive",
           "SERVER_PORT=8080", "CONTENT_LENGTH= 42 ", "QUERY_STRING=a=b=c", "=C:=C:\\x",
           "REQUEST_METHOD=Post"});
  const RequestVariables& v = State.Variables;
  EXPECT_EQ(v.SearchPath, "/bin");
  EXPECT_EQ(v.SystemRoot, "C:\\Windows");
  EXPECT_EQ(v.PathInfo, "/scripts/upload");
  EXPECT_EQ(v.Host, "b.example");
  EXPECT_TRUE(v.KeepAlive);
  EXPECT_EQ(v.ServerPort, 8080);
  // The blanks around 42 in the entry do not count against the number.
  EXPECT_EQ(v.ContentLength, 42);
  EXPECT_EQ(v.QueryString, "a=b=c");
  EXPECT_EQ(v.RequestMethod, "Post");
  ASSERT_EQ(State.HeaderCount, 11);
  EXPECT_EQ(State.Headers[0].Name, "Path");
  EXPECT_EQ(State.Headers[2].Value, "\\scripts\\upload\\");
  // The entry =C:=C:\x is split at its first equals sign, which leaves an empty name and keeps the
  // second sign in the value.
  EXPECT_EQ(State.Headers[9].Name, "");
  EXPECT_EQ(State.Headers[9].Value, "C:=C:\\x");
}

TEST(Environment, KeepAliveRulesAndTheStopAtAnEntryWithoutEquals) {
  Capture({"HTTP_KEEP_ALIVE=YES", "BROKEN", "SERVER_NAME=late"});
  EXPECT_TRUE(State.Variables.KeepAlive);
  // BROKEN has no equals sign and ends the capture, so SERVER_NAME after it is not read and the
  // header count stays at 1.
  EXPECT_EQ(State.Variables.ServerName, "");
  EXPECT_EQ(State.HeaderCount, 1);
  Capture({"HTTP_CONNECTION=keep-alive", "HTTP_KEEP_ALIVE=300"});
  EXPECT_FALSE(State.Variables.KeepAlive);
}

TEST(Environment, NumberConversions) {
  struct Row {
    std::string text;
    long long min, max;
    // One column serves both outcomes: -6 is an overflow and -13 a type mismatch. The last row is
    // a true negative value, which its wider range allows.
    long long value;  // or the failure number, negated
  };
  // Text that is no whole number gives 13, and a whole number outside the range gives 6, even when
  // it has far more digits than a long long can hold.
  const std::vector<Row> rows = {
      {"80", 0, 65535, 80},
      {"65535", 0, 65535, 65535},
      {" 7 ", 0, 65535, 7},
      {"+7", 0, 65535, 7},
      {"65536", 0, 65535, -6},
      {"-1", 0, 65535, -6},
      {"abc", 0, 65535, -13},
      {"", 0, 65535, -13},
      {"1.5", 0, 65535, -13},
      {"-", 0, 65535, -13},
      {"99999999999999999999999", 0, 65535, -6},
      {"-2147483648", -2147483648LL, 2147483647, -2147483648LL},
  };
  for (const Row& row : rows) {
    long long got;
    try {
      got = ParseNumber(row.text, row.min, row.max);
    } catch (const Failure& f) {
      got = -f.number();
    }
    EXPECT_EQ(got, row.value) << '"' << row.text << '"';
  }
}

// Backslashes become slashes and a single trailing slash is dropped: /a// keeps one of its two,
// and a lone / becomes empty.
TEST(Environment, PathNormalisation) {
  EXPECT_EQ(NormalisePath("\\scripts\\upload\\"), "/scripts/upload");
  EXPECT_EQ(NormalisePath("/a//"), "/a/");
  EXPECT_EQ(NormalisePath(""), "");
  EXPECT_EQ(NormalisePath("/"), "");
}

// Sets the accept text directly and empties the list, so that ParseAcceptInfo can be tried without
// a capture.
std::vector<std::pair<std::string, std::string>> AcceptRows(const std::string& accept) {
  State.Variables.Accept = accept;
  State.AcceptCount = 0;
  ParseAcceptInfo();
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < State.AcceptCount; ++i) {
    rows.emplace_back(State.AcceptList[i].MediaRange, State.AcceptList[i].Parameters);
  }
  return rows;
}

TEST(Environment, AcceptList) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // An item without a semicolon gets Yes as its parameters, while one with a bare semicolon gets
  // an empty string. A trailing comma opens no further item, so two commas give two items, not
  // three. Blanks alone give one empty item but empty text gives none, and a tab is not trimmed.
  const std::vector<std::pair<std::string, Rows>> table = {
      {"text/html, image/gif;q=0.5", {{"text/html", "Yes"}, {"image/gif", "q=0.5"}}},
      {"text/html; level=1; q=0.5", {{"text/html", "level=1; q=0.5"}}},
      {"text/html;", {{"text/html", ""}}},
      {"text/html,", {{"text/html", "Yes"}}},
      // Trimming comes before the split, so the trailing blank leaves no second item.
      {"text/html, ", {{"text/html", "Yes"}}},
      {",,", {{"", "Yes"}, {"", "Yes"}}},
      {"   ", {{"", "Yes"}}},
      {"", {}},
      {" a\t ; b ", {{"a\t", "b"}}},
  };
  for (const auto& [accept, rows] : table) EXPECT_EQ(AcceptRows(accept), rows) << accept;
  // Parsing leaves the source text untouched; this is the value that the last row put there.
  EXPECT_EQ(State.Variables.Accept, " a\t ; b ");
}

TEST(Environment, WebSiteAcceptJoinsTheLinesOfTheNamedFile) {
  harness::TempDir dir;
  const auto file = dir.path() / "accept.txt";
  harness::WriteFile(file, "\r\ntext/html\r\n\r\nimage/gif\n");
  // Accept goes in as the path of a file and comes out as the list read from it.
  State.Variables.Accept = file.string();
  WebSiteAccept();
  // The blank first line is dropped, but the one in the middle stays as an empty item; both kinds
  // of line ending are accepted.
  EXPECT_EQ(State.Variables.Accept, "text/html, , image/gif");
  EXPECT_EQ(AcceptRows(State.Variables.Accept),
            (std::vector<std::pair<std::string, std::string>>{
                {"text/html", "Yes"}, {"", "Yes"}, {"image/gif", "Yes"}}));
  harness::WriteFile(file, "");
  State.Variables.Accept = file.string();
  WebSiteAccept();
  EXPECT_EQ(AcceptRows(State.Variables.Accept).size(), 0u);
}

}  // namespace
