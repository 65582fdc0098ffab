// The operator's log line on standard error, as each [log] setting asks; standard output stays
// as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "tests/harness.h"
#include "tests/upload_outcome.h"

namespace {
using namespace harness;

// Runs requests under different [log] settings and compares all of standard error with the
// expected line, checking standard output beside it in several tests. WithoutDuration first puts T
// and N in place of the time and the duration, which change from run to run; the test of the time
// field reads the raw line instead. kBadUpload serves throughout as a request that is sure to
// fail.
class RequestLog : public ProgramTest {};

// A multipart POST with an empty body fails in the decoder with error 5, so no body needs to be
// sent.
const std::vector<std::string> kBadUpload = {"REQUEST_METHOD=POST",
                                             "CONTENT_TYPE=multipart/form-data; boundary=b",
                                             "CONTENT_LENGTH=0", "REMOTE_ADDR=203.0.113.9"};

TEST_P(RequestLog, AFailedUploadLeavesOneLineWithLabelAndErrorNumber) {
  const Site site = Install();
  const Result r = program().Run(site, kBadUpload, {});
  EXPECT_EQ(r.out, TrappedErrorPage("DecodeMultiPart", 5, "Invalid procedure call or argument"));
  EXPECT_EQ(
      WithoutDuration(r.err),
      "time=T outcome=error method=POST label=DecodeMultiPart error=5 reason=\"Invalid procedure "
      "call or argument\" addr=203.0.113.9 ms=N\n");
}

TEST_P(RequestLog, EachSettingWritesItsLines) {
  // The name holds a line feed, blanks, quotes, an equals sign and a byte outside ASCII. Written
  // raw, it could split the log line or look like further fields.
  const std::string body = OneFileBody("b", "new\nline \"q\"=\xe9.txt", "content");
  const std::vector<std::string> upload = {
      "REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=b",
      "CONTENT_LENGTH=" + std::to_string(body.size()), "REMOTE_ADDR=::1"};
  struct Case {
    const char* settings;
    std::string get, upload, failure;
  };
  const std::string failureLine =
      "time=T outcome=error method=POST label=DecodeMultiPart error=5 reason=\"Invalid procedure "
      "call or "
      "argument\" addr=203.0.113.9 ms=N\n";
  // The first two rows expect the same output: with no settings file the program logs as under
  // Requests = errors. K stands for the key of the kept copy, known only after the upload; bytes=7
  // is the length of "content".
  const Case cases[] = {
      {nullptr, "", "", failureLine},
      {"[log]\nRequests = errors\n", "", "", failureLine},
      {"[log]\nRequests = none\n", "", "", ""},
      {"[log]\nRequests = all\n", "time=T outcome=form method=GET addr=\"\" ms=N\n",
       "time=T outcome=success-page method=POST key=K bytes=7 file=\"new\\nline "
       "\\\"q\\\"=\\xe9.txt\" "
       "addr=::1 ms=N\n",
       failureLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "no settings file");
    // A new site for each case, so the first kept copy is the one this upload made.
    const Site site = Install();
    if (c.settings) WriteFile(site.File("upload.ini"), c.settings);
    const Result get = program().Run(site, {"REQUEST_METHOD=GET"}, {});
    EXPECT_EQ(get.out, FormResponse());
    EXPECT_EQ(WithoutDuration(get.err), c.get);
    const Result kept = program().Run(site, upload, {body});
    EXPECT_EQ(kept.out, SuccessResponse());
    std::string want = c.upload;
    // Skips the four characters of "key=" and replaces the K alone. Rows that expect no line have
    // no placeholder and stay empty.
    if (const auto k = want.find("key=K"); k != std::string::npos) {
      want.replace(k + 4, 1, KeyOf(KeptCopies(site).at(0)));
    }
    EXPECT_EQ(WithoutDuration(kept.err), want);
    EXPECT_EQ(WithoutDuration(program().Run(site, kBadUpload, {}).err), c.failure);
  }
}

TEST_P(RequestLog, UnderAllEveryOutcomeIsNamed) {
  const Site site = Install();
  WriteFile(site.File("upload.ini"), "[log]\nRequests = all\n");
  // With the companion present a successful upload is answered by a redirect, and its outcome is
  // logged as kept, not as success-page.
  WriteFile(site.File("upload.vbs"), "' the companion\r\n");
  const Result put = program().Run(site, {"REQUEST_METHOD=PUT", "REMOTE_ADDR=10.0.0.1"}, {});
  EXPECT_EQ(put.out, std::string(kHeader) + "Unhandled method\r\n");
  EXPECT_EQ(WithoutDuration(put.err), "time=T outcome=unhandled method=PUT addr=10.0.0.1 ms=N\n");
  // The redirect carries just a.txt, percent-encoded, while the log keeps the client's full path
  // with its backslashes doubled.
  const std::string body = OneFileBody("b", "C:\\docs\\a.txt", "abc");
  const Result kept = program().Run(site, MultipartEnv("b", body.size()), {body});
  const std::string key = KeyOf(KeptCopies(site).at(0));
  EXPECT_EQ(kept.out, RedirectResponse(site, ".vbs", "%61%2E%74%78%74", key));
  EXPECT_EQ(WithoutDuration(kept.err),
            "time=T outcome=kept method=POST key=" + key +
                " bytes=3 file=\"C:\\\\docs\\\\a.txt\" addr=\"\" ms=N\n");
}

// The time field leads the line: when the request began, in UTC to the millisecond, so that a
// line can be matched to the server's record of the request.
TEST_P(RequestLog, TheLineBeginsWithTheTimeOfTheRequestInUtc) {
  using namespace std::chrono;
  const Site site = Install();
  // The logged time is cut to the millisecond, so this bound is cut as well. Otherwise a request
  // begun at .5259 after a bound of .5257 would be logged as .525 and seem to come too early. The
  // upper bound needs no cut.
  const auto before = floor<milliseconds>(system_clock::now());
  const Result r = program().Run(site, kBadUpload, {});
  const auto after = system_clock::now();
  const std::regex form(
      R"(^time=(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z outcome=error )");
  std::smatch m;
  // Has to stop the test on failure, since the fields are read from m below.
  ASSERT_TRUE(std::regex_search(r.err, m, form)) << r.err;
  const auto number = [&](int i) { return std::stoi(m[i].str()); };
  const auto day = sys_days{year{number(1)} / number(2) / number(3)};
  const auto logged =
      day + hours{number(4)} + minutes{number(5)} + seconds{number(6)} + milliseconds{number(7)};
  EXPECT_LE(before, logged) << r.err;
  EXPECT_LE(logged, after) << r.err;
}

// The settings are read before the environment, but a file that cannot be used is reported after
// it: its line names the request, and a broken environment is logged as the settings ask. The
// page names the file and the line; the key and its value go to the log alone.
TEST_P(RequestLog, SettingsAndEnvironmentFailuresAreLoggedWithTheRequest) {
  const Site site = Install();
  // Request lacks the final s of the known key. The error is logged although the file that would
  // set the logging is unusable.
  WriteFile(site.File("upload.ini"), "[log]\nRequest = all\n");
  const Result bad = program().Run(site, {"REQUEST_METHOD=GET", "REMOTE_ADDR=10.0.0.1"}, {});
  EXPECT_EQ(bad.out, TrappedErrorPage("ReadSettings", 13, "Type mismatch - upload.ini line 2"));
  EXPECT_EQ(WithoutDuration(bad.err),
            "time=T outcome=error method=GET label=ReadSettings error=13 reason=\"Type mismatch - "
            "upload.ini line 2 (key Request: unknown key in [log])\" addr=10.0.0.1 ms=N\n");
  // The text after the number belongs to the value, so "5 # five" is refused as a whole. Its
  // quotes appear escaped because the reason is itself a quoted value.
  WriteFile(site.File("upload.ini"), "[limits]\nMaxFiles = 5 # five\n");
  EXPECT_EQ(WithoutDuration(program().Run(site, {"REQUEST_METHOD=GET"}, {}).err),
            "time=T outcome=error method=GET label=ReadSettings error=13 reason=\"Type mismatch - "
            "upload.ini line 2 (key MaxFiles: the value \\\"5 # five\\\" is not a whole number "
            "(digits with K, M or G) up to 2^63 - 1; a comment stands on a line of its own)\" "
            "addr=\"\" ms=N\n");
  // The environment fails on the port, yet nothing is logged: Requests = none was already in force
  // by then. The client still gets the error page.
  WriteFile(site.File("upload.ini"), "[log]\nRequests = none\n");
  const Result port = program().Run(site, {"SERVER_PORT=abc", "REQUEST_METHOD=GET"}, {});
  EXPECT_EQ(port.out, TrappedErrorPage("GetEnvironmentVariables", 13, "Type mismatch"));
  EXPECT_EQ(port.err, "");
}

// An error page that no failure number gives (the decoder's) logs its message, not the client's
// bytes that the page goes on with.
TEST_P(RequestLog, ADecoderPageLogsItsMessage) {
  const Site site = Install();
  // The body stops after the header line, without the empty line that should follow. The file name
  // has been read by then, so the log line names it; there is no error field because no failure
  // number exists.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n";
  const Result r = program().Run(site, MultipartEnv("b", body.size()), {body});
  EXPECT_EQ(WithoutDuration(r.err),
            "time=T outcome=error method=POST file=a label=DecodeMultiPartFile "
            "reason=\"Multipart/form-data - "
            "the "
            "header of the file part did not end with an empty line\" addr=\"\" ms=N\n");
}

PARCELGATE_FOR_EVERY_BUILD(RequestLog);
}  // namespace
