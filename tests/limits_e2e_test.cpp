// The [limits] of the settings file: each limit refused from the head and while the body
// streams, with nothing left behind, and uploads within the limits kept as without them.
#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/upload_outcome.h"

namespace {
using namespace harness;

// Sends whole requests to the program under a given upload.ini and compares the response and the
// folders around it. SiteWith installs a site, writes its settings and records the program folder
// in before_; Post then sends a multipart body, and the test looks for either an untouched site or
// a single kept copy. before_ belongs to the last site made, so ExpectNothingLeft has to run
// before the next SiteWith.
class Limits : public ProgramTest {
 protected:
  // A site with these settings; its folder and temporary folder as they stand before a request.
  Site SiteWith(std::string_view settings) {
    Site site = Install();
    WriteFile(site.File("upload.ini"), settings);
    // Listed after upload.ini is written; otherwise the settings file itself would count as
    // something the request left.
    before_ = Entries(site.dir);
    return site;
  }

  // Runs a multipart POST of body from a client at 192.0.2.1.
  Result Post(const Site& site, const std::string& body) {
    std::vector<std::string> env = MultipartEnv("b", body.size());
    env.push_back("REMOTE_ADDR=192.0.2.1");
    return program().Run(site, env, {body});
  }

  // Nothing of a refused request stays: no temporary file, no new name in the program folder.
  void ExpectNothingLeft(const Site& site) {
    EXPECT_EQ(Entries(site.temp), std::vector<std::string>{});
    // The whole listing is compared, so a page written by an earlier successful upload would fail
    // here too; a test that uploads first must record before_ again.
    EXPECT_EQ(Entries(site.dir), before_);
  }

  std::vector<std::string> before_;
};

std::string Refusal(std::string_view status, std::string_view what, std::string_view rule) {
  return RefusalResponse(status, what, "Limit: " + std::string(rule));
}

std::string LogOf(const Result& r) { return WithoutDuration(r.err); }

std::string FileOf(std::size_t bytes) {
  std::string content(bytes, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 but byte 256
  // is 1 (1792 + 1, low eight bits). A lost or doubled block of 256 bytes therefore shows in the
  // comparison.
  for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  return content;
}

const std::string kTooLarge = "413 Content Too Large";

TEST_P(Limits, AFileOverMaxFileBytesIsRefusedWhileItStreamsAndOneUnderItIsKept) {
  const Site site = SiteWith("[limits]\nMaxFileBytes = 10M\n");
  const Result refused = Post(site, OneFileBody("b", "big <1>.bin", FileOf(11 << 20)));
  EXPECT_EQ(
      refused.out,
      Refusal(kTooLarge, "The file &quot;big &lt;1&gt;.bin&quot; is larger than this site accepts.",
              "MaxFileBytes = 10485760 bytes (10 MiB) per file."));
  EXPECT_EQ(LogOf(refused),
            "outcome=refused method=POST file=\"big <1>.bin\" limit=MaxFileBytes "
            "addr=192.0.2.1 ms=N\n");
  ExpectNothingLeft(site);

  // The second size is exactly 10M, 10485760 bytes: the limit itself is still accepted.
  for (const std::size_t size : {std::size_t{9} << 20, std::size_t{10} << 20}) {
    const Site within = SiteWith("[limits]\nMaxFileBytes = 10M\n");
    const std::string content = FileOf(size);
    EXPECT_EQ(Post(within, OneFileBody("b", "ok.bin", content)).out, SuccessResponse());
    EXPECT_EQ(OnlyKeptCopy(within), content);
    EXPECT_EQ(TempLeftovers(within), std::vector<std::string>{});
  }
}

TEST_P(Limits, AFileBeyondMaxFilesIsRefusedAsItBegins) {
  const Site site = SiteWith("[limits]\nMaxFiles = 1\n");
  // Neither the file input left empty nor the plain field counts as a file, so the fourth part is
  // the second file. By then the first one has been read, and its copy must be gone as well.
  const std::string body =
      MultipartBody("b", {{"a", "first", "a.txt", true, "text/plain"},
                          {"none", "", "", true, ""},
                          {"note", "a field", "", false, ""},
                          {"b", std::string(100000, 'x'), "b.txt", true, "text/plain"}});
  EXPECT_EQ(Post(site, body).out,
            Refusal(kTooLarge, "The upload holds more files than this site accepts.",
                    "MaxFiles = 1 file per request."));
  ExpectNothingLeft(site);

  // One file beside an empty file input stays within a limit of 1.
  const Site within = SiteWith("[limits]\nMaxFiles = 1\n");
  EXPECT_EQ(Post(within, MultipartBody(
                             "b", {{"a", "first", "a.txt", true, ""}, {"none", "", "", true, ""}}))
                .out,
            SuccessResponse());
  EXPECT_EQ(OnlyKeptCopy(within), "first");
}

TEST_P(Limits, ABodyOverMaxRequestBytesIsRefusedFromTheHead) {
  const Site site = SiteWith("[limits]\nMaxRequestBytes = 1K\n");
  const std::string body = OneFileBody("b", "a.bin", FileOf(2000));
  const Result refused = Post(site, body);
  EXPECT_EQ(refused.out, Refusal(kTooLarge, "The upload is larger than this site accepts.",
                                 "MaxRequestBytes = 1024 bytes (1 KiB) per request."));
  EXPECT_EQ(LogOf(refused),
            "outcome=refused method=POST limit=MaxRequestBytes addr=192.0.2.1 ms=N\n");
  ExpectNothingLeft(site);

  // 5 + 1100 = 1105 bytes against 1024: the limit holds for a URL-encoded body as well as for
  // multipart.
  const std::string form = "name=" + std::string(1100, 'v');
  const Result urlencoded =
      program().Run(site,
                    {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
                     "CONTENT_LENGTH=" + std::to_string(form.size())},
                    {form});
  EXPECT_EQ(urlencoded.out, Refusal(kTooLarge, "The upload is larger than this site accepts.",
                                    "MaxRequestBytes = 1024 bytes (1 KiB) per request."));
  ExpectNothingLeft(site);

  // The limit covers the whole body, so the 900 bytes of content leave 124 for delimiters and part
  // headers. The assertion stops the test if the helper's framing outgrows that.
  const std::string small = OneFileBody("b", "a.bin", FileOf(900));
  ASSERT_LE(small.size(), 1024u);
  EXPECT_EQ(Post(site, small).out, SuccessResponse());
}

TEST_P(Limits, TooLittleFreeSpaceIsRefusedFromTheHeadWith507) {
  // 8000000000 * 2^30 is 8589934592000000000, just under 2^63, so the value still fits while no
  // real disk can meet it. In EiB it is 7.45, which the page cuts to 7.4.
  const Site site = SiteWith("[limits]\nMinFreeBytes = 8000000000G\n");
  EXPECT_EQ(Post(site, OneFileBody("b", "a.bin", "x")).out,
            Refusal("507 Insufficient Storage",
                    "The server has too little free space to store this upload.",
                    "MinFreeBytes = 8589934592000000000 bytes (7.4 EiB) must stay free."));
  ExpectNothingLeft(site);

  const Site roomy = SiteWith("[limits]\nMinFreeBytes = 1K\n");
  EXPECT_EQ(Post(roomy, OneFileBody("b", "a.bin", "x")).out, SuccessResponse());
}

TEST_P(Limits, AGetIsAnsweredAsWithoutLimits) {
  // The free-space demand is the one that refuses a POST in the test above; a GET stores nothing
  // and still gets the form.
  const Site site =
      SiteWith("[limits]\nMaxRequestBytes = 0\nMaxFiles = 0\nMinFreeBytes = 8000000000G\n");
  EXPECT_EQ(program().Run(site, {"REQUEST_METHOD=GET", "QUERY_STRING=a=b"}, {}).out,
            FormResponse());
}

TEST_P(Limits, TheCommandLineHandOffIsNotLimited) {
  // The 18 bytes of the file written below exceed both byte limits, and MaxFiles allows no file at
  // all, yet the copy is kept.
  const Site site = SiteWith("[limits]\nMaxRequestBytes = 1\nMaxFileBytes = 1\nMaxFiles = 0\n");
  // Under wine the file lies at the root of drive C, whose path needs no quotes.
  const std::string name = "given" + std::to_string(std::hash<std::string>{}(site.dir)) + ".bin";
  const fs::path file =
      program().IsWindows() ? site.dir.parent_path().parent_path() / name : site.File(name);
  WriteFile(file, "more than one byte");
  const std::string path = program().IsWindows() ? "C:\\" + name : file.string();
  // With no request environment and the path as an argument, the program writes no response.
  EXPECT_EQ(program().Run(site, {}, {}, {path}).out, "");
  EXPECT_EQ(OnlyKeptCopy(site), "more than one byte");
  // Under wine the file lies outside the program folder, so it is removed by hand.
  fs::remove(file);
}

// A site that edits its settings: the next request meets the file as it is now, in the FastCGI
// build too, whose one process answers every request of the site.
TEST_P(Limits, AChangedSettingsFileTakesEffectOnTheNextRequest) {
  const Site site = SiteWith("[limits]\nMaxFileBytes = 10M\n");
  const std::string body = OneFileBody("b", "a.bin", FileOf(2000));
  // Reads the copy and then deletes it, so that the next call again finds exactly one and the
  // listing recorded afterwards holds none.
  const auto kept = [&] {
    const std::string content = OnlyKeptCopy(site);
    for (const std::string& name : KeptCopies(site)) fs::remove(site.File(name));
    return content;
  };
  EXPECT_EQ(Post(site, body).out, SuccessResponse());
  EXPECT_EQ(kept(), FileOf(2000));
  before_ = Entries(site.dir);  // the success page, written on first use, is there now

  // Rewriting upload.ini adds no name to the folder, so before_ stays valid.
  WriteFile(site.File("upload.ini"), "[limits]\nMaxFileBytes = 1K\n");
  EXPECT_EQ(Post(site, body).out,
            Refusal(kTooLarge, "The file &quot;a.bin&quot; is larger than this site accepts.",
                    "MaxFileBytes = 1024 bytes (1 KiB) per file."));
  ExpectNothingLeft(site);

  // The blank between the digit and its unit makes the value unusable. The request then fails; it
  // does not fall back to the limit read before.
  WriteFile(site.File("upload.ini"), "[limits]\nMaxFileBytes = 1 K\n");
  EXPECT_EQ(Post(site, body).out,
            TrappedErrorPage("ReadSettings", 13, "Type mismatch - upload.ini line 2"));
  ExpectNothingLeft(site);

  // Without a settings file the 2000 bytes that 1K refused are accepted again.
  fs::remove(site.File("upload.ini"));
  EXPECT_EQ(Post(site, body).out, SuccessResponse());
  EXPECT_EQ(kept(), FileOf(2000));
}

PARCELGATE_FOR_EVERY_BUILD(Limits);
}  // namespace
