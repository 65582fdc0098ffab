// The resumable-upload mode as a client meets it, natively and under wine: the protocol's
// requests, whole responses (ids and dates masked), the uploads folder and the kept copy.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/harness.h"
#include "tests/resumable_client.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

// Configure replaces the whole settings file, so tests that add a section prepend this text to
// keep the mode on.
constexpr std::string_view kEnabled = "[resumable]\nEnabled = yes\n";

// Every request is a separate run of the program installed in site_, so one request can affect the
// next only through files: the record id.info and the data id.bin in Folder(), and the kept copy
// beside the program. Tests mostly create an upload, send pieces with Patch, then compare the
// response, a later Head and the files on disk.
class Resumable : public ProgramTest {
 protected:
  void SetUp() override {
    site_ = Install();
    Configure(kEnabled);
  }

  void Configure(std::string_view settings) { WriteFile(site_.File("upload.ini"), settings); }

  // The body is used twice: TusEnv gets it as part of the request it turns into an environment,
  // and the program reads it as its input.
  Result Send(const TusRequest& request) {
    return program().Run(site_, TusEnv(request), {request.body});
  }

  // A new upload of length bytes; its id.
  std::string Create(std::size_t length, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> all = {"HTTP_UPLOAD_LENGTH=" + std::to_string(length)};
    all.insert(all.end(), headers.begin(), headers.end());
    const Result r = Send({"POST", "", all, ""});
    // The 20 characters include the carriage return, so the status line must end right after
    // "Created". The check is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value; after a failure the test goes on with whatever id was found.
    EXPECT_EQ(r.out.substr(0, 20), "Status: 201 Created\r") << r.out;
    return CreatedId(r.out);
  }

  // Works on the stored record, so no test has to wait for an expiry time to pass.
  void Expire(const std::string& id) { ExpireRecord(Folder() / (id + ".info")); }

  Result Patch(const std::string& id, std::size_t offset, std::string body,
               std::vector<std::string> headers = {}) {
    headers.push_back("HTTP_UPLOAD_OFFSET=" + std::to_string(offset));
    return Send({"PATCH", "/" + id, headers, std::move(body)});
  }

  Result Head(const std::string& id) { return Send({"HEAD", "/" + id, {}, ""}); }

  // The default folder is the program's name without its extension, here "upload". For a program
  // that has no extension this path is the program itself, so the test of that case spells out its
  // folder.
  fs::path Folder() const { return site_.dir / site_.base; }
  std::vector<std::string> FolderEntries() const { return Entries(Folder()); }

  // Builds the expected companion address from the key in the kept copy's name, so call it only
  // after the hand-off, with exactly one kept copy present. Each decimal digit of the key is
  // percent-encoded: '0' to '9' are 0x30 to 0x39, so the digit 7 becomes %37.
  std::string Companion(std::string_view encodedName) const {
    const auto kept = KeptCopies(site_);
    EXPECT_EQ(kept.size(), 1u);
    std::string key;
    // The empty string stands in when nothing was kept, since front() on an empty vector is
    // undefined; the failed size check above has already reported it.
    for (const char digit : kept.empty() ? std::string() : KeyOf(kept.front())) {
      key += "%3" + std::string(1, digit);
    }
    return "upload.vbs?file=" + std::string(encodedName) + "&key=" + key;
  }

  Site site_;
};

TEST_P(Resumable, WithTheModeOffOrWithoutTusResumableNothingChanges) {
  const std::string unhandled = std::string(kHeader) + "Unhandled method\r\n";
  // This replaces the settings that SetUp wrote and has no [resumable] section, so the mode falls
  // back to off although the requests are well formed.
  WriteFile(site_.File("upload.ini"), "[limits]\nMaxFiles = 3\n");
  for (const char* method : {"HEAD", "PATCH", "OPTIONS", "DELETE"}) {
    EXPECT_EQ(Send({method, "/" + std::string(32, 'a'), {}, ""}).out, unhandled) << method;
  }
  Configure(kEnabled);
  // Written by hand instead of through TusEnv, so the request lacks the protocol's version header
  // while the mode is on.
  const std::vector<std::string> plainHead = {"REQUEST_METHOD=HEAD", "PATH_INFO=/x"};
  EXPECT_EQ(program().Run(site_, plainHead, {}).out, unhandled);
  EXPECT_EQ(program().Run(site_, {"REQUEST_METHOD=GET"}, {}).out, FormResponse());
  EXPECT_FALSE(fs::exists(Folder()));
}

TEST_P(Resumable, OptionsAnnouncesTheVersionExtensionsLimitAndAlgorithms) {
  // 10M counts in binary units: 10 * 1024 * 1024 = 10485760, the Tus-Max-Size expected below.
  Configure(std::string(kEnabled) + "[limits]\nMaxFileBytes = 10M\n");
  const std::string want =
      TusHead("204 No Content",
              {"Tus-Version: 1.0.0",
               "Tus-Extension: creation,creation-with-upload,creation-defer-length,expiration,"
               "checksum,termination,concatenation",
               "Tus-Max-Size: 10485760", "Tus-Checksum-Algorithm: sha1,sha256"});
  // OPTIONS is answered even without a version header, unlike the plain HEAD in the test above,
  // because a client uses it to find out which version to name.
  EXPECT_EQ(program().Run(site_, {"REQUEST_METHOD=OPTIONS"}, {}).out, want);
  // The version a client names in an OPTIONS request is ignored.
  EXPECT_EQ(Send({"OPTIONS", "", {"HTTP_TUS_RESUMABLE=0.2.2"}, ""}).out, want);
}

TEST_P(Resumable, AnUploadInPiecesEndsInTheHandOffToTheCompanion) {
  // With a script of this name beside the program, the hand-off names the script with the file
  // name and key; the tests without it expect upload.html.
  WriteFile(site_.File("upload.vbs"), "' the companion\r\n");
  const std::string metadata = "HTTP_UPLOAD_METADATA=filename " + Base64("a b.txt");
  const Result created = Send({"POST", "", {"HTTP_UPLOAD_LENGTH=11", metadata}, ""});
  EXPECT_EQ(Masked(created.out),
            TusHead("201 Created", {"Location: /cgi-bin/upload.cgi/<id>", "Upload-Offset: 0",
                                    "Upload-Expires: <date>"}));
  const std::string id = CreatedId(created.out);
  EXPECT_EQ(Masked(Patch(id, 0, "hello").out),
            TusHead("204 No Content", {"Upload-Offset: 5", "Upload-Expires: <date>"}));
  EXPECT_EQ(Masked(Head(id).out),
            TusHead("200 OK", {"Cache-Control: no-store", "Upload-Length: 11",
                               "Upload-Metadata: filename YSBiLnR4dA==", "Upload-Offset: 5",
                               "Upload-Expires: <date>"}));
  // The 5 of 11 bytes stored so far must not show up as a kept copy; that happens only once the
  // upload is complete.
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});

  // 5 + 6 = 11 bytes completes the upload. The checksum covers the bytes of this PATCH alone, not
  // the whole upload.
  const Result last = Patch(id, 5, " world", {"HTTP_UPLOAD_CHECKSUM=" + Sha1Checksum(" world")});
  const std::string companion = "Parcelgate-Companion: " + Companion("%61%20%62%2E%74%78%74");
  EXPECT_EQ(Masked(last.out),
            TusHead("204 No Content", {"Upload-Offset: 11", "Upload-Expires: <date>", companion}));
  EXPECT_EQ(OnlyKeptCopy(site_), "hello world");
  // The hand-off moves the data file away but leaves the record, which lets the HEAD below repeat
  // the companion to a client that lost the last response.
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{id + ".info"});
  EXPECT_EQ(Masked(Head(id).out),
            TusHead("200 OK", {"Cache-Control: no-store", "Upload-Length: 11",
                               "Upload-Metadata: filename YSBiLnR4dA==", "Upload-Offset: 11",
                               "Upload-Expires: <date>", companion}));
}

TEST_P(Resumable, AnEmptyUploadIsHandedOffByItsCreationToTheSuccessPage) {
  // With a length of 0 the upload is complete at offset 0, so the creation itself does the
  // hand-off and no PATCH follows.
  const Result r = Send({"POST", "", {"HTTP_UPLOAD_LENGTH=0"}, ""});
  EXPECT_EQ(Masked(r.out), TusHead("201 Created", {"Location: /cgi-bin/upload.cgi/<id>",
                                                   "Upload-Offset: 0", "Upload-Expires: <date>",
                                                   "Parcelgate-Companion: upload.html"}));
  EXPECT_EQ(OnlyKeptCopy(site_), "");
  EXPECT_EQ(ReadFile(site_.File("upload.html")), kDefaultSuccessPage);
}

// A program installed without an extension has its default uploads folder's name itself.
TEST_P(Resumable, AProgramWithoutAnExtensionKeepsItsUploadsBesideItsOwnName) {
  if (program().IsWindows()) GTEST_SKIP() << "Windows runs a program by its extension";
  fs::rename(site_.File("upload.cgi"), site_.File("upload"));
  // Must follow the rename above: site_ has to describe the program under its new name before the
  // next request runs it.
  site_.extension = "";
  const std::string id = Create(5);
  EXPECT_EQ(Masked(Patch(id, 0, "hello").out),
            TusHead("204 No Content", {"Upload-Offset: 5", "Upload-Expires: <date>",
                                       "Parcelgate-Companion: upload.html"}));
  EXPECT_EQ(Entries(site_.File("upload.uploads")), std::vector<std::string>{id + ".info"});
  EXPECT_EQ(OnlyKeptCopy(site_), "hello");
}

TEST_P(Resumable, ACreationCarriesTheFirstPieceAndADeferredLengthComesLater) {
  const Result created = Send({"POST", "", {"HTTP_UPLOAD_DEFER_LENGTH=1"}, "abc"});
  // Three bytes are stored, but with no total length known the upload cannot count as complete, so
  // no companion is named.
  EXPECT_EQ(Masked(created.out),
            TusHead("201 Created", {"Location: /cgi-bin/upload.cgi/<id>", "Upload-Offset: 3",
                                    "Upload-Expires: <date>"}));
  const std::string id = CreatedId(created.out);
  EXPECT_EQ(Masked(Head(id).out),
            TusHead("200 OK", {"Cache-Control: no-store", "Upload-Defer-Length: 1",
                               "Upload-Offset: 3", "Upload-Expires: <date>"}));
  // The PATCH supplies the missing length: 3 stored bytes plus 2 make the declared 5, which
  // triggers the hand-off.
  const Result last = Patch(id, 3, "de", {"HTTP_UPLOAD_LENGTH=5"});
  EXPECT_EQ(HeaderOf(last.out, "Parcelgate-Companion"), "upload.html");
  EXPECT_EQ(OnlyKeptCopy(site_), "abcde");
}

TEST_P(Resumable, APatchCutOffPartWayKeepsWhatArrivedAndTheClientResumes) {
  const std::string id = Create(11);
  // The body ends after 5 of the 11 bytes that CONTENT_LENGTH announced.
  const Result cut = Patch(id, 0, "hello", {"CONTENT_LENGTH=11"});
  // A body shorter than announced is no error here: the response reports the 5 bytes that arrived,
  // and the next PATCH continues from there with the other 6.
  EXPECT_EQ(Masked(cut.out),
            TusHead("204 No Content", {"Upload-Offset: 5", "Upload-Expires: <date>"}));
  EXPECT_EQ(HeaderOf(Head(id).out, "Upload-Offset"), "5");
  EXPECT_EQ(HeaderOf(Patch(id, 5, " world").out, "Parcelgate-Companion"), "upload.html");
  EXPECT_EQ(OnlyKeptCopy(site_), "hello world");
}

TEST_P(Resumable, TerminationRemovesTheUpload) {
  const std::string id = Create(11);
  Patch(id, 0, "hello");
  EXPECT_EQ(Send({"DELETE", "/" + id, {}, ""}).out, TusHead("204 No Content", {}));
  // A terminated upload leaves no record behind, so it looks like one that never existed: 404, not
  // the 410 of an expired upload.
  EXPECT_EQ(Head(id).out, TusRefusal("404 Not Found", "No such upload"));
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{});
}

TEST_P(Resumable, AnExpiredUploadIsGoneAndTheSweepRemovesEveryExpiredOne) {
  const std::string expired = Create(11);
  Expire(expired);
  // The first request to find the upload expired also removes its files. The second therefore gets
  // 404, as no record is left to tell that it ever existed.
  EXPECT_EQ(Head(expired).out, TusRefusal("410 Gone", "The upload has expired"));
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{});
  EXPECT_EQ(Head(expired).out, TusRefusal("404 Not Found", "No such upload"));

  // The two expired uploads differ on disk: the first is unfinished and still has its data file,
  // the second was handed off at creation and has only its record. The sweep must remove both
  // kinds.
  Expire(Create(11));
  Expire(Create(0));
  const std::string live = Create(11);
  // The sweep is started by an argument with no request environment, and it prints nothing, not
  // even a response header.
  const Result sweep = program().Run(site_, {}, {}, {"--sweep-expired"});
  EXPECT_EQ(sweep.out, "");
  EXPECT_EQ(sweep.status, 0);
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{live + ".bin", live + ".info"}));
}

TEST_P(Resumable, ConcatenationJoinsFinishedPartsIntoTheHandedOffUpload) {
  const auto part = [&](std::string_view bytes) {
    const Result r =
        Send({"POST",
              "",
              {"HTTP_UPLOAD_CONCAT=partial", "HTTP_UPLOAD_LENGTH=" + std::to_string(bytes.size())},
              std::string(bytes)});
    // A finished part waits to be joined, so unlike other complete uploads it is not handed off.
    EXPECT_EQ(HeaderOf(r.out, "Parcelgate-Companion"), "");
    return std::string(kScriptName) + "/" + CreatedId(r.out);
  };
  const std::string a = part("hello");
  const std::string b = part(" world");
  // Covers three forms of the list: a path, a full URL, and the same part named twice. The joined
  // length is 5 + 6 + 5 = 16.
  const std::string concat = "final;" + a + " http://localhost:8080" + b + " " + a;
  const Result final =
      Send({"POST",
            "",
            {"HTTP_UPLOAD_CONCAT=" + concat, "HTTP_UPLOAD_METADATA=filename " + Base64("j.txt")},
            ""});
  EXPECT_EQ(
      Masked(final.out),
      TusHead("201 Created", {"Location: /cgi-bin/upload.cgi/<id>", "Upload-Offset: 16",
                              "Upload-Expires: <date>", "Parcelgate-Companion: upload.html"}));
  EXPECT_EQ(OnlyKeptCopy(site_), "hello worldhello");
  const std::string id = CreatedId(final.out);
  // Only the final upload's record remains: joining removes the parts with their records, and the
  // hand-off moves the joined data out.
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{id + ".info"});
  EXPECT_EQ(Head(a.substr(a.rfind('/') + 1)).out, TusRefusal("404 Not Found", "No such upload"));
  EXPECT_EQ(HeaderOf(Head(id).out, "Upload-Concat"), concat);
  // 16 is the upload's true offset, so the refusal comes from its being a final upload and not
  // from an offset mismatch.
  EXPECT_EQ(Patch(id, 16, "x").out, TusRefusal("403 Forbidden", "A final upload takes no PATCH"));
}

TEST_P(Resumable, FileNamesAreReducedAsAFormUploadsAreAndOnlyNamedInTheUrl) {
  WriteFile(site_.File("upload.vbs"), "' the companion\r\n");
  // A name is cut to what follows its last slash or backslash, and every remaining byte is
  // percent-encoded. The explicit length 3 keeps the zero byte, at which a plain literal would
  // end.
  const std::pair<std::string, std::string> cases[] = {
      {"../../etc/passwd", "%70%61%73%73%77%64"},
      {"C:\\in\\a.txt", "%61%2E%74%78%74"},
      {"..", "%2E%2E"},
      {std::string("a\0b", 3), "%61%00%62"},
      {"", ""},
  };
  // Made in advance so that the folder itself does not count as a new entry in the first case.
  fs::create_directory(Folder());
  for (const auto& [name, encoded] : cases) {
    SCOPED_TRACE(encoded);
    // Companion() expects exactly one kept copy, so the one from the previous case has to go
    // first.
    for (const std::string& kept : KeptCopies(site_)) fs::remove(site_.File(kept));
    const auto before = Entries(site_.dir);
    const Result r =
        Send({"POST",
              "",
              {"HTTP_UPLOAD_LENGTH=0", "HTTP_UPLOAD_METADATA=filename " + Base64(name)},
              ""});
    EXPECT_EQ(HeaderOf(r.out, "Parcelgate-Companion"), Companion(encoded));
    // The kept copy is the only new file beside the program: a name sent by the client never
    // becomes a file name.
    EXPECT_EQ(NewEntries(site_, before), KeptCopies(site_));
  }
}

TEST_P(Resumable, AHandOffThatARequestDidNotLiveToFinishIsFinishedByTheNext) {
  // What a request leaves when it dies after recording the key and before moving the data.
  const std::string id(32, 'c');
  fs::create_directory(Folder());
  WriteFile(Folder() / (id + ".bin"), "hello");
  WriteFile(Folder() / (id + ".info"),
            "length=5\noffset=5\nexpires=253402300799\nkey=123456\ncompanion=upload.html\n");
  // A HEAD is enough to finish the move. The expiry number in the record is the last second of the
  // year 9999, so the date can be compared unmasked.
  EXPECT_EQ(Head(id).out,
            TusHead("200 OK", {"Cache-Control: no-store", "Upload-Length: 5", "Upload-Offset: 5",
                               "Upload-Expires: Fri, 31 Dec 9999 23:59:59 GMT",
                               "Parcelgate-Companion: upload.html"}));
  // The copy takes the key already in the record instead of a new one, so its name agrees with
  // what was recorded before the interruption.
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{"upload_123456.dat"});
  EXPECT_EQ(OnlyKeptCopy(site_), "hello");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{id + ".info"});
}

TEST_P(Resumable, AFailureEndsOnTheErrorPageUnderAServerErrorStatus) {
  const std::string id(32, 'd');
  fs::create_directory(Folder());
  // The offset is not a number, so the record cannot be read.
  WriteFile(Folder() / (id + ".info"), "offset=many\n");
  const std::string page =
      TrappedErrorPage("ResumableUpload", 13, "the state record of the upload is damaged");
  // The error page's usual header is cut off and replaced by the protocol's head, which carries
  // the 500 status.
  EXPECT_EQ(Head(id).out, TusHead("500 Internal Server Error", {"Content-type: text/html"}) +
                              page.substr(kHeader.size()));
}

TEST_P(Resumable, APatchWhileAnotherIsWritingTheUploadIsLocked) {
  std::string data(2 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 4096 makes neighbouring 4 KiB blocks differ,
  // so a lost or swapped block shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string id = Create(data.size());
  const std::vector<std::string> env = TusEnv({"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=0"}, data});
  // About six seconds of body: time for two more programs to start under a loaded wine.
  auto first = std::async(std::launch::async, [&] {
    // 2 MiB in pieces of 64 KiB is 32 pieces, and 32 pauses of 200 ms make about 6.4 s. The lambda
    // uses env and data by reference; they are declared before the future, whose destructor waits
    // for the run, so they outlive it.
    return program().Run(site_, env, {data, 64 << 10, std::chrono::milliseconds(200)});
  });
  // Bytes in the data file show that the first PATCH has begun writing; without this wait the
  // second request could win the race. The deadline keeps a failed start from hanging the test.
  const fs::path stored = Folder() / (id + ".bin");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(fs::exists(stored) && fs::file_size(stored) > 0) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string locked = TusRefusal("423 Locked", "Another request is writing this upload");
  EXPECT_EQ(Patch(id, 0, "x").out, locked);
  EXPECT_EQ(Send({"DELETE", "/" + id, {}, ""}).out, locked);
  // get() waits for the first PATCH to end. Its complete upload shows that the refused PATCH and
  // DELETE changed nothing.
  EXPECT_EQ(HeaderOf(first.get().out, "Parcelgate-Companion"), "upload.html");
  EXPECT_EQ(OnlyKeptCopy(site_), data);
}

TEST_P(Resumable, AClientWithoutPatchSendsItAsAPostWithAnOverride) {
  const std::string id = Create(5);
  // The server sees a POST to an existing upload, and the override header makes the program treat
  // it as a PATCH.
  const Result r = Send(
      {"POST", "/" + id, {"HTTP_X_HTTP_METHOD_OVERRIDE=PATCH", "HTTP_UPLOAD_OFFSET=0"}, "hello"});
  EXPECT_EQ(Masked(r.out), TusHead("204 No Content", {"Upload-Offset: 5", "Upload-Expires: <date>",
                                                      "Parcelgate-Companion: upload.html"}));
  EXPECT_EQ(OnlyKeptCopy(site_), "hello");
}

TEST_P(Resumable, APathInfoThatRepeatsTheProgramsPathAsIisPassesItNamesTheSameUpload) {
  const Result created = Send({"POST", std::string(kScriptName), {"HTTP_UPLOAD_LENGTH=5"}, ""});
  const std::string id = CreatedId(created.out);
  // An ASSERT, because the requests below mean nothing without a proper id.
  ASSERT_EQ(id.size(), 32u) << created.out;
  const Result r =
      Send({"PATCH", std::string(kScriptName) + "/" + id, {"HTTP_UPLOAD_OFFSET=0"}, "hello"});
  EXPECT_EQ(HeaderOf(r.out, "Upload-Offset"), "5");
  EXPECT_EQ(OnlyKeptCopy(site_), "hello");
}

TEST_P(Resumable, MinFreeBytesRefusesACreationAndAPatchThatWouldPassIt) {
  // Created before the limit is set, so that the PATCH below has an upload to be refused on.
  const std::string id = Create(5);
  // 4000000000 * 2^30 is about 4.3 * 10^18 bytes: more than any disk has free, yet still within a
  // signed 64-bit number.
  Configure(std::string(kEnabled) + "[limits]\nMinFreeBytes = 4000000000G\n");
  const std::string refusal =
      TusRefusal("507 Insufficient Storage", "Too little free space is left for this upload");
  EXPECT_EQ(Send({"POST", "", {"HTTP_UPLOAD_LENGTH=5"}, ""}).out, refusal);
  EXPECT_EQ(Patch(id, 0, "hello").out, refusal);
  // The refused creation left no files, and the refused PATCH left the earlier upload in place,
  // still at offset 0.
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{id + ".bin", id + ".info"}));
  EXPECT_EQ(HeaderOf(Head(id).out, "Upload-Offset"), "0");
}

// A TEST_P body runs only through an instantiation of its suite, so a new test on this fixture
// needs no registration of its own.
PARCELGATE_FOR_EVERY_BUILD(Resumable);

}  // namespace
}  // namespace harness
