// The request spine end to end: dispatch on method and content type, the pages it answers with,
// and the error page of a failed capture.
#include "tests/harness.h"

namespace harness {
namespace {

// The text goes into the page exactly as given, so a caller passes it already escaped: the hostile
// case below sends <script> and hands over &lt;script&gt; here.
std::string UnhandledType(std::string_view shown) {
  return std::string(kHeader) + "<html><body>Unhandled content type:<br>\r\n" + std::string(shown) +
         "</body></html>\r\n";
}

// One request and the whole response it must get. The label only names the case when the
// comparison fails.
struct DispatchCase {
  std::string label;
  std::vector<std::string> env;
  std::string expected;
};

class Dispatch : public ProgramTest {};

TEST_P(Dispatch, AnswersEachMethodAndContentType) {
  const std::string unhandledMethod = std::string(kHeader) + "Unhandled method\r\n";
  // Without a method a CGI process is a command line, and hands off nothing without arguments; a
  // FastCGI request is always a web server's, and a method it lacks is one not handled.
  const bool fastcgi = program().Name() == "fastcgi";
  // The cases come in near pairs that fix where a rule turns. The url-encoded type matches in any
  // letter case but not with a charset after it, while the multipart type must be in lower case
  // and followed by a semicolon. Port 65535 passes and 70000 overflows; a length of 2147483648 is
  // one past the largest signed 32-bit number. An empty port is a type mismatch, yet an empty
  // length on a GET still gets the form.
  const std::vector<DispatchCase> cases = {
      {"GET", {"REQUEST_METHOD=GET"}, FormResponse()},
      {"Get with a query", {"REQUEST_METHOD=Get", "QUERY_STRING=a=1&b=%41"}, FormResponse()},
      {"get", {"REQUEST_METHOD=get"}, FormResponse()},
      {"no method", {}, fastcgi ? unhandledMethod : ""},
      {"HEAD", {"REQUEST_METHOD=HEAD"}, unhandledMethod},
      {"PUT", {"REQUEST_METHOD=PUT"}, unhandledMethod},
      {"url-encoded in mixed case",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=Application/X-WWW-Form-URLEncoded"},
       FormResponse()},
      {"url-encoded with a charset",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded; charset=UTF-8"},
       UnhandledType("application/x-www-form-urlencoded; charset=UTF-8")},
      {"multipart in mixed case",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=Multipart/Form-Data; boundary=X"},
       UnhandledType("Multipart/Form-Data; boundary=X")},
      {"multipart without a semicolon",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data"},
       UnhandledType("multipart/form-data")},
      {"no content type", {"REQUEST_METHOD=POST"}, UnhandledType("")},
      {"hostile content type",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=<script>alert(\"x&y\")</script>"},
       UnhandledType("&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;")},
      {"multipart with an empty body",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=X"},
       TrappedErrorPage("DecodeMultiPart", 5, "Invalid procedure call or argument")},
      {"SERVER_PORT abc",
       {"SERVER_PORT=abc", "REQUEST_METHOD=GET"},
       TrappedErrorPage("GetEnvironmentVariables", 13, "Type mismatch")},
      {"SERVER_PORT empty",
       {"SERVER_PORT=", "REQUEST_METHOD=GET"},
       TrappedErrorPage("GetEnvironmentVariables", 13, "Type mismatch")},
      {"SERVER_PORT 70000",
       {"SERVER_PORT=70000", "REQUEST_METHOD=GET"},
       TrappedErrorPage("GetEnvironmentVariables", 6, "Overflow")},
      {"SERVER_PORT 65535", {"SERVER_PORT=65535", "REQUEST_METHOD=GET"}, FormResponse()},
      {"CONTENT_LENGTH abc",
       {"CONTENT_LENGTH=abc", "REQUEST_METHOD=GET"},
       TrappedErrorPage("GetEnvironmentVariables", 13, "Type mismatch")},
      {"CONTENT_LENGTH 2147483648",
       {"CONTENT_LENGTH=2147483648", "REQUEST_METHOD=GET"},
       TrappedErrorPage("GetEnvironmentVariables", 6, "Overflow")},
      {"CONTENT_LENGTH empty on a GET", {"CONTENT_LENGTH=", "REQUEST_METHOD=GET"}, FormResponse()},
      {"website server without an accept file",
       {"SERVER_SOFTWARE=WebSite/3.5", "REQUEST_METHOD=GET"},
       TrappedErrorPage("WebSiteAccept", 52, "Bad file name or number")},
  };
  // All cases run one after another in this one installation, so each must hold whatever files the
  // earlier ones left there.
  const Site site = Install();
  for (const DispatchCase& c : cases) {
    // The input is empty for every case, which is how the multipart request reaches the decoder
    // without a body.
    const Result r = program().Run(site, c.env, {});
    EXPECT_EQ(r.out, c.expected) << c.label;
  }
}

TEST_P(Dispatch, PositionsPastTheSixteenBitLimitFail) {
  const std::string overflow = TrappedErrorPage("GetEnvironmentVariables", 6, "Overflow");
  // The largest signed 16-bit number is 32767. For PATH_INFO the value alone counts: 32767 letters
  // pass although the name and equals sign make the entry 32777 long. In the third case the equals
  // sign itself stands at position 32768. The accept list is 32769 long but gets through the
  // environment step, and fails only where it is split, its comma being at position 32768.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PATH_INFO=" + std::string(32768, 'a'), overflow},
      {"PATH_INFO=" + std::string(32767, 'a'), FormResponse()},
      {std::string(32767, 'A') + "=x", overflow},
      {"HTTP_ACCEPT=" + std::string(32767, 'a') + ",b",
       TrappedErrorPage("ParseAcceptInfo", 6, "Overflow")},
  };
  const Site site = Install();
  for (const auto& [entry, expected] : cases) {
    // Twelve characters identify the entry without printing some 32000 letters on a failure; both
    // PATH_INFO cases show the same text and differ in the expected page.
    EXPECT_EQ(program().Run(site, {"REQUEST_METHOD=GET", entry}, {}).out, expected)
        << entry.substr(0, 12);
  }
}

PARCELGATE_FOR_EVERY_BUILD(Dispatch);

}  // namespace
}  // namespace harness

namespace harness {
namespace {

// Here the limit is on the number of entries, not on the length of one.
TEST(Environment, TheLargestEnvironmentIsReadAndOneEntryMoreFails) {
  TempDir root;
  const Site site = Native()->Install(root.path(), "upload");
  std::vector<std::string> env{"REQUEST_METHOD=GET", "TMPDIR=" + site.temp.string()};
  // The current size makes each filler name distinct: with two entries present the first is X2=1,
  // and the last, X32766=1, brings the total to 32767.
  while (env.size() < 32767)
    env.push_back(std::string("X").append(std::to_string(env.size())).append("=1"));
  EXPECT_EQ(Native()->Run(site, env, {}).out, FormResponse());
  // This is entry 32768, so the same request that just got the form must now overflow.
  env.push_back("ONE_MORE=1");
  EXPECT_EQ(Native()->Run(site, env, {}).out,
            TrappedErrorPage("GetEnvironmentVariables", 6, "Overflow"));
}

}  // namespace
}  // namespace harness
