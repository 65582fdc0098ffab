// The Windows build as a FastCGI responder under wine: started on a named pipe as IIS starts it,
// its answers over that pipe are byte for byte the answers of the same program run as CGI, on one
// connection kept for several requests and on a second connection after the first has ended.
#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "cgi/fastcgi/records.h"
#include "tests/fastcgi_client.h"
#include "tests/harness.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

using namespace std::string_literals;

std::vector<std::shared_ptr<Program>> WindowsPrograms() {
  std::vector<std::shared_ptr<Program>> list;
  for (const auto& program : Programs()) {
    if (program->IsWindows()) list.push_back(program);
  }
  return list;
}

struct Request {
  std::string label;
  std::vector<std::string> env;
  std::string body;
};

// What a test can compare of an answer: the page whole, and the log line without its duration
// and the kept copy's key, which differ from run to run.
std::string Comparable(std::string_view out, std::string_view err) {
  static const std::regex key("key=[0-9]+");
  return std::string(out) + "\n--- log:\n" + std::regex_replace(WithoutDuration(err), key, "key=K");
}

// Reads the answers of count requests, one after the other, from a file of answer records.
std::vector<std::string> ReadAnswers(const fs::path& file, std::size_t count) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no answers in " + file.string());
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < count; ++i) {
    Answer answer;
    const bool ended =
        ReadAnswer(fd, 1, answer, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    answers.push_back(!ended ? "no END_REQUEST"
                      : answer.protocolStatus != 0
                          ? "protocol status " + std::to_string(answer.protocolStatus)
                          : Comparable(answer.out, answer.err));
  }
  close(fd);
  return answers;
}

std::string Records(const Request& request, bool keep) {
  return BeginRecords(1, request.env, keep) + StdinRecords(1, request.body, true);
}

class WineFastCgi : public ProgramTest {};

TEST_P(WineFastCgi, AnswersOnANamedPipeAsUnderCgi) {
  constexpr std::string_view kSettings = "[limits]\r\nMaxFiles = 1\r\n";
  const std::string content = "kept\r\n\0\xff\x1a copy"s;
  const std::string upload = OneFileBody("XYZ", "a.txt", content);
  const std::string twoFiles =
      MultipartBody("XYZ", {{"a", "1", "one.txt", true, ""}, {"b", "2", "two.txt", true, ""}});
  const std::string emptyInput = OneFileBody("XYZ", "", "");
  const std::vector<Request> first = {
      {"the form page", {"REQUEST_METHOD=GET"}, ""},
      {"a form upload", MultipartEnv("XYZ", upload.size()), upload},
      {"the error page (a file input left empty)", MultipartEnv("XYZ", emptyInput.size()),
       emptyInput},
      {"a refusal (two files against MaxFiles = 1)", MultipartEnv("XYZ", twoFiles.size()),
       twoFiles},
  };
  const Request second{"the form page on a second connection", {"REQUEST_METHOD=GET"}, ""};

  const Site cgi = Install();
  WriteFile(cgi.File("upload.ini"), kSettings);
  std::vector<std::string> expected;
  for (const Request& request : first) {
    const Result result = program().Run(cgi, request.env, {request.body});
    expected.push_back(Comparable(result.out, result.err));
  }
  ASSERT_EQ(OnlyKeptCopy(cgi), content);
  ASSERT_NE(expected[2].find("Error: 52"), std::string::npos);
  ASSERT_NE(expected[3].find("413"), std::string::npos);

  const Site fastcgi = Install();
  WriteFile(fastcgi.File("upload.ini"), kSettings);
  // The first connection is kept for every request but the last, after which the program ends
  // it; the second is a new client of the same pipe.
  std::string kept;
  for (std::size_t i = 0; i < first.size(); ++i) kept += Records(first[i], i + 1 < first.size());
  const std::vector<fs::path> files =
      WineFastCgiAnswers(program(), fastcgi, {kept, Records(second, false)});
  const std::vector<std::string> answers = ReadAnswers(files[0], first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(answers[i], expected[i]) << first[i].label;
  }
  EXPECT_EQ(ReadAnswers(files[1], 1)[0], expected[0]) << second.label;
  EXPECT_EQ(OnlyKeptCopy(fastcgi), content);
}

// On one kept connection: a PUT whose drain meets a GET_VALUES that cannot be decoded, a request
// without a method, and a GET with the same id, each with one answer.
TEST_P(WineFastCgi, EachRequestOfAKeptConnectionGetsOneAnswer) {
  const Request put{"a PUT", {"REQUEST_METHOD=PUT"}, ""};
  const Request get{"the form page", {"REQUEST_METHOD=GET"}, ""};
  const Site cgi = Install();
  const Result unhandled = program().Run(cgi, put.env, {});
  const Result form = program().Run(cgi, get.env, {});
  std::string brokenValues;
  fastcgi::AppendRecord(brokenValues, fastcgi::kGetValues, 0, "\x05\x00ab");
  std::string records = BeginRecords(1, put.env, true) + StdinRecords(1, "abc", false) +
                        brokenValues + StdinRecords(1, {}, true);
  records += Records({"no method", {}, ""}, true) + Records(get, false);

  const Site fastcgi = Install();
  const std::vector<fs::path> files = WineFastCgiAnswers(program(), fastcgi, {records});
  const std::vector<std::string> expected = {Comparable(unhandled.out, unhandled.err),
                                             Comparable(unhandled.out, unhandled.err),
                                             Comparable(form.out, form.err)};
  EXPECT_EQ(ReadAnswers(files[0], 3), expected);
  EXPECT_TRUE(KeptCopies(fastcgi).empty());
}

// A client that opened the pipe and closed it before the program connected it is passed over,
// and the next client is answered.
TEST_P(WineFastCgi, AClientGoneBeforeTheConnectIsPassedOver) {
  const Request get{"the form page", {"REQUEST_METHOD=GET"}, ""};
  const Site cgi = Install();
  const Result form = program().Run(cgi, get.env, {});
  const Site fastcgi = Install();
  const std::vector<fs::path> files =
      WineFastCgiAnswers(program(), fastcgi, {Records(get, false)}, true);
  EXPECT_EQ(ReadAnswers(files[0], 1)[0], Comparable(form.out, form.err));
}

INSTANTIATE_TEST_SUITE_P(Builds, WineFastCgi, ::testing::ValuesIn(WindowsPrograms()), ProgramName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WineFastCgi);

}  // namespace
}  // namespace harness
