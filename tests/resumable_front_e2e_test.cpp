// The resumable mode behind a front that maps another path to the program ([resumable]
// PublicUrl) and for browser apps of other origins ([resumable] AllowedOrigins), natively and
// under wine: whole responses, ids and dates masked.
#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/resumable_client.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

// Runs the program as a CGI process on hand-built requests and compares whole answers, so a header
// that is missing, extra or out of order fails a case. Each test writes the settings with
// Configure, sends requests through Send or Answer, and builds the expected text with TusHead or
// TusRefusal. Answers that hold an id or a date are compared masked, while the raw output supplies
// the ids for later requests. Uploads stay in the site between the requests of a test, so the
// order of requests matters.
constexpr std::string_view kEnabled = "[resumable]\nEnabled = yes\n";
constexpr std::string_view kApp = "https://app.example.org";
const std::string kCors =
    "Access-Control-Expose-Headers: Location, Upload-Offset, Upload-Length, Upload-Expires, "
    "Upload-Metadata, Upload-Defer-Length, Upload-Concat, Tus-Resumable, Tus-Version, "
    "Tus-Extension, Tus-Max-Size, Tus-Checksum-Algorithm, Parcelgate-Companion";
// Shared by two tests: an allowed origin gets these lines followed by the CORS lines, an origin
// that is not allowed gets these alone.
const std::string kOptionsLines[] = {
    "Tus-Version: 1.0.0",
    "Tus-Extension: creation,creation-with-upload,creation-defer-length,expiration,checksum,"
    "termination,concatenation",
    "Tus-Checksum-Algorithm: sha1,sha256"};

// The CORS lines of an answer to origin.
std::vector<std::string> CorsLines(std::string_view origin) {
  // The request's own origin is expected back even under "AllowedOrigins = *", never a literal
  // "*". As the answer differs by origin, Vary keeps a cache from giving one origin's answer to
  // another.
  return {"Access-Control-Allow-Origin: " + std::string(origin), "Vary: Origin", kCors};
}

// Takes a by value and extends that copy, so the caller's list stays reusable. The order of the
// arguments is the order of the header lines expected.
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Test fixture run once for each build of the program that the suite is instantiated with;
// program() is the build under test.
class ResumableFront : public ProgramTest {
 protected:
  void SetUp() override { site_ = Install(); }

  // Rewrites the whole ini file, so the settings of an earlier call are gone. The lines land in
  // the [resumable] section; an empty argument leaves just Enabled.
  void Configure(std::string_view resumableLines) {
    WriteFile(site_.File("upload.ini"), std::string(kEnabled) + std::string(resumableLines));
  }

  Result Send(const TusRequest& request) {
    return program().Run(site_, TusEnv(request), {request.body});
  }

  // The answer to request with its ids and dates masked.
  std::string Answer(const TusRequest& request) { return Masked(Send(request).out); }

  // A finished partial upload of bytes; its id.
  std::string Part(std::string_view bytes) {
    // The declared length equals the body's size, so this single creation request also finishes
    // the part, as a final concatenation needs.
    const Result r =
        Send({"POST",
              "",
              {"HTTP_UPLOAD_CONCAT=partial", "HTTP_UPLOAD_LENGTH=" + std::to_string(bytes.size())},
              std::string(bytes)});
    return CreatedId(r.out);
  }

  // Installed once per test, not per case of a loop: cases in one test share the uploads and kept
  // copies.
  Site site_;
};

TEST_P(ResumableFront, PublicUrlMakesLocationAndPrefixesThePartsOfAConcatenation) {
  struct Case {
    std::string setting, location, sameHost;
  };
  const Case cases[] = {
      {"/api/tus", "/api/tus/", "http://front:8080/api/tus/"},
      {"/api/tus/", "/api/tus/", "/api/tus/"},
      {"https://files.example.org/api/tus", "https://files.example.org/api/tus/",
       "https://files.example.org/api/tus/"},
      {"http://files.example.org/", "http://files.example.org/", "http://other/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Configure("PublicUrl = " + c.setting + "\n");
    // The previous case left its joined file here, and OnlyKeptCopy below expects exactly one.
    for (const std::string& kept : KeptCopies(site_)) fs::remove(site_.File(kept));
    const Result created = Send({"POST", "", {"HTTP_UPLOAD_LENGTH=5"}, ""});
    EXPECT_EQ(Masked(created.out),
              TusHead("201 Created", {"Location: " + c.location + "<id>", "Upload-Offset: 0",
                                      "Upload-Expires: <date>"}));
    // The comparison above masks the id, so the raw header is checked too: the location, then the
    // id and nothing more.
    EXPECT_EQ(HeaderOf(created.out, "Location"), c.location + CreatedId(created.out));
    // A front that mounts the program as a folder passes its creations with PATH_INFO "/".
    EXPECT_EQ(Answer({"POST", "/", {"HTTP_UPLOAD_LENGTH=5"}, ""}), Masked(created.out));

    // Parts named under the public URL, as a client resolves Location, and under SCRIPT_NAME
    // as before.
    const std::string a = Part("front ");
    const std::string b = Part("and ");
    const std::string d = Part("back");
    const std::string concat =
        "final;" + c.sameHost + a + " " + c.location + b + " " + std::string(kScriptName) + "/" + d;
    // The offset is the joined length: 6 bytes of "front ", 4 of "and " and 4 of "back" make 14.
    EXPECT_EQ(
        Answer({"POST", "", {"HTTP_UPLOAD_CONCAT=" + concat}, ""}),
        TusHead("201 Created", {"Location: " + c.location + "<id>", "Upload-Offset: 14",
                                "Upload-Expires: <date>", "Parcelgate-Companion: upload.html"}));
    EXPECT_EQ(OnlyKeptCopy(site_), "front and back");
  }
}

TEST_P(ResumableFront, AConcatenationOfPartsUnderAnotherPathIsRefused) {
  Configure("PublicUrl = /api/tus\n");
  const std::string a = Part("a");
  // The id is a real part's, so only the path can cause the refusal. In turn: a longer name that
  // merely begins with the public path, its parent folder, another script, and the public path
  // found further along instead of at the start.
  for (const std::string& url : {"/api/tusx/" + a, "/api/" + a, "/cgi-bin/other.cgi/" + a,
                                 "http://front/elsewhere/api/tus/" + a}) {
    EXPECT_EQ(Send({"POST", "", {"HTTP_UPLOAD_CONCAT=final;" + url}, ""}).out,
              TusRefusal("400 Bad Request",
                         "Upload-Concat names an upload that is not one of this program's"))
        << url;
  }
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});
}

TEST_P(ResumableFront, APreflightFromAnAllowedOriginIsToldWhatItMaySend) {
  const std::vector<std::string> preflight = {
      "Access-Control-Allow-Methods: POST, HEAD, PATCH, DELETE, OPTIONS",
      "Access-Control-Allow-Headers: Tus-Resumable, Upload-Length, Upload-Defer-Length, "
      "Upload-Offset, Upload-Metadata, Upload-Checksum, Upload-Concat, Content-Type, "
      "X-HTTP-Method-Override, X-Requested-With",
      "Access-Control-Max-Age: 86400"};
  // Origins may be separated by commas or by spaces, and a setting in mixed case matches the
  // lower-case origin that a browser sends.
  const std::pair<std::string, std::string> cases[] = {
      {"AllowedOrigins = https://app.example.org, http://localhost:5173", "http://localhost:5173"},
      {"AllowedOrigins = http://localhost:5173 HTTPS://App.Example.org", "https://app.example.org"},
      {"AllowedOrigins = *", "http://anywhere.example:81"},
  };
  for (const auto& [setting, origin] : cases) {
    SCOPED_TRACE(setting);
    Configure(setting + "\n");
    // Spelled out without a Tus-Resumable header: a preflight only names the custom headers it
    // asks for and cannot carry them.
    const std::vector<std::string> env = {
        "REQUEST_METHOD=OPTIONS", "SCRIPT_NAME=/cgi-bin/upload.cgi", "HTTP_ORIGIN=" + origin,
        "HTTP_ACCESS_CONTROL_REQUEST_METHOD=POST",
        "HTTP_ACCESS_CONTROL_REQUEST_HEADERS=tus-resumable,upload-length,upload-metadata"};
    // The second path has the form of an upload's URL, but no such upload exists: a preflight is
    // answered without looking for it.
    for (const char* path : {"", "/0123456789abcdef0123456789abcdef"}) {
      std::vector<std::string> request = env;
      // For the creation URL the variable is left out, not set to an empty value.
      if (*path) request.push_back("PATH_INFO=" + std::string(path));
      EXPECT_EQ(program().Run(site_, request, {}).out,
                TusHead("204 No Content", Joined(preflight, CorsLines(origin))))
          << path;
    }
  }
}

TEST_P(ResumableFront, EveryAnswerToAnAllowedOriginCarriesTheCorsHeaders) {
  Configure("AllowedOrigins = https://app.example.org\n");
  const std::string origin = "HTTP_ORIGIN=" + std::string(kApp);
  const auto cors = CorsLines(kApp);
  // With no Access-Control-Request-Method this is a plain OPTIONS, not a preflight, so it gets the
  // tus capability lines.
  EXPECT_EQ(program().Run(site_, {"REQUEST_METHOD=OPTIONS", origin}, {}).out,
            TusHead("204 No Content",
                    Joined({std::begin(kOptionsLines), std::end(kOptionsLines)}, cors)));

  const Result created = Send({"POST", "", {"HTTP_UPLOAD_LENGTH=5", origin}, ""});
  EXPECT_EQ(Masked(created.out),
            TusHead("201 Created", Joined({"Location: /cgi-bin/upload.cgi/<id>", "Upload-Offset: 0",
                                           "Upload-Expires: <date>"},
                                          cors)));
  const std::string id = CreatedId(created.out);
  // The next steps build on each other: "he" moves the offset from 0 to 2, HEAD reports 2 of 5,
  // and the PATCH at 1 then conflicts with 2.
  EXPECT_EQ(
      Answer({"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=0", origin}, "he"}),
      TusHead("204 No Content", Joined({"Upload-Offset: 2", "Upload-Expires: <date>"}, cors)));
  EXPECT_EQ(Answer({"HEAD", "/" + id, {origin}, ""}),
            TusHead("200 OK", Joined({"Cache-Control: no-store", "Upload-Length: 5",
                                      "Upload-Offset: 2", "Upload-Expires: <date>"},
                                     cors)));
  EXPECT_EQ(Send({"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=1", origin}, "x"}).out,
            TusRefusal("409 Conflict", "Upload-Offset is not the upload's offset", cors));
  EXPECT_EQ(Send({"POST", "", {"HTTP_TUS_RESUMABLE=0.2.2", origin}, ""}).out,
            TusRefusal("412 Precondition Failed", "This server speaks tus 1.0.0",
                       Joined({"Tus-Version: 1.0.0"}, cors)));
  EXPECT_EQ(Send({"DELETE", "/" + id, {origin}, ""}).out, TusHead("204 No Content", cors));

  // A failure's error page goes out under a head that the origin may read too.
  const std::string damaged(32, 'd');
  // A record put in place by hand under a well-formed id of 32 hex digits; "many" is no number, so
  // reading the offset fails.
  WriteFile(site_.dir / site_.base / (damaged + ".info"), "offset=many\n");
  const std::string page =
      TrappedErrorPage("ResumableUpload", 13, "the state record of the upload is damaged");
  EXPECT_EQ(Send({"HEAD", "/" + damaged, {origin}, ""}).out,
            TusHead("500 Internal Server Error", Joined(cors, {"Content-type: text/html"})) +
                page.substr(kHeader.size()));
}

// Each request of a browser of another origin, answered as if AllowedOrigins were not there.
TEST_P(ResumableFront, AnOriginThatIsNotAllowedOrNoSettingGetsTheAnswerOfToday) {
  const std::string missing = "/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
  const std::vector<TusRequest> requests = {
      {"OPTIONS", "", {"HTTP_ACCESS_CONTROL_REQUEST_METHOD=POST"}, ""},
      {"POST", "", {"HTTP_UPLOAD_LENGTH=0"}, ""},
      {"HEAD", missing, {}, ""},
  };
  // Matched to requests by index, so both lists must keep the same order. The upload of length 0
  // is complete on creation, which is why its answer already names the companion page.
  const std::vector<std::string> today = {
      TusHead("204 No Content", {std::begin(kOptionsLines), std::end(kOptionsLines)}),
      TusHead("201 Created", {"Location: /cgi-bin/upload.cgi/<id>", "Upload-Offset: 0",
                              "Upload-Expires: <date>", "Parcelgate-Companion: upload.html"}),
      TusRefusal("404 Not Found", "No such upload"),
  };
  // A match must be exact: a longer host with the same beginning, another scheme or an added port
  // all fail. Even "*" does not accept a header that lists two origins.
  const std::pair<std::string, std::string> cases[] = {
      {"", "https://app.example.org"},
      {"AllowedOrigins =\n", "https://app.example.org"},
      {"AllowedOrigins = https://app.example.org\n", "https://app.example.org.evil.example"},
      {"AllowedOrigins = https://app.example.org\n", "http://app.example.org"},
      {"AllowedOrigins = https://app.example.org\n", "https://app.example.org:8443"},
      {"AllowedOrigins = https://app.example.org\n", "null"},
      {"AllowedOrigins = https://app.example.org\n", ""},
      {"AllowedOrigins = *\n", "https://app.example.org, https://evil.example"},
  };
  for (const auto& [setting, origin] : cases) {
    SCOPED_TRACE(setting + origin);
    Configure(setting);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // A copy, so that the origins of earlier cases do not pile up in the shared request.
      TusRequest request = requests[i];
      request.headers.push_back("HTTP_ORIGIN=" + origin);
      EXPECT_EQ(Answer(request), today[i]) << request.method;
    }
  }
}

// TEST_P bodies run only once their suite is instantiated; without this line none of the tests
// above would run.
PARCELGATE_FOR_EVERY_BUILD(ResumableFront);

}  // namespace
}  // namespace harness
