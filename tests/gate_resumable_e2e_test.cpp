// The gate of the resumable mode: the name rule and the creation check before anything is stored,
// the type rule once the first bytes have arrived, and the site's check before a finished upload
// is handed off (after a crash too). Natively, in FastCGI mode and under wine.
#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/resumable_client.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

constexpr std::string_view kEnabled = "[resumable]\nEnabled = yes\n";
constexpr std::string_view kCheckFailed =
    "<li>Error: 70 - Permission denied - the site's check of the upload did not answer</ul>";

const std::string kCleanCleanSha256 =
    "0ab7763d67bed2ad6e4c838f8aebb71d5c527618e1cc54d6050b466617f00899";

std::string FixturePath(std::string_view name) {
  return std::string(PARCELGATE_SOURCE_DIR) + "/tests/fixtures/types/" + std::string(name);
}

class GateResumable : public ProgramTest {
 protected:
  void SetUp() override { site_ = Install(); }

  void Configure(std::string_view settings) {
    WriteFile(site_.File("upload.ini"), std::string(kEnabled) + std::string(settings));
  }

  Result Send(const TusRequest& request) {
    return program().Run(site_, TusEnv(request), {request.body});
  }

  Result Create(std::size_t length, std::string_view fileName,
                std::vector<std::string> headers = {}) {
    headers.push_back("HTTP_UPLOAD_LENGTH=" + std::to_string(length));
    headers.push_back("HTTP_UPLOAD_METADATA=filename " + Base64(fileName) + ",kind " +
                      Base64("photo"));
    headers.push_back("REMOTE_ADDR=192.0.2.7");
    return Send({"POST", "", headers, ""});
  }

  std::string CreateId(std::size_t length, std::string_view fileName) {
    const Result r = Create(length, fileName);
    EXPECT_EQ(r.out.substr(0, 20), "Status: 201 Created\r") << r.out;
    return CreatedId(r.out);
  }

  Result Patch(const std::string& id, std::size_t offset, std::string body) {
    return Send({"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=" + std::to_string(offset)}, body});
  }

  Result Head(const std::string& id) { return Send({"HEAD", "/" + id, {}, ""}); }

  // A check program in the site's folder, as in the form path's cases: it writes its environment
  // to seen-env, prints message and ends with the code that the file code holds, so that a case
  // can change its answer between requests.
  std::string CheckProgram(std::string_view message) {
    if (program().IsWindows()) {
      WriteFile(site_.File("check.cmd"),
                "@echo off\r\nset > \"%~dp0seen-env\"\r\necho " + std::string(message) +
                    "\r\nset /p code=<\"%~dp0code\"\r\nexit /b %code%\r\n");
      return "\"C:\\sites\\" + site_.dir.filename().string() + "\\check.cmd\"";
    }
    const fs::path script = site_.File("check.sh");
    WriteFile(script,
              "#!/bin/sh\ndir=$(/usr/bin/dirname \"$0\")\n/usr/bin/env > \"$dir/seen-env\"\n"
              "/bin/cat > \"$dir/seen-input\"\necho '" +
                  std::string(message) + "'\nexit $(/bin/cat \"$dir/code\")\n");
    fs::permissions(script, fs::perms::owner_all);
    return "\"" + script.string() + "\"";
  }

  void Answer(int code) { WriteFile(site_.File("code"), std::to_string(code) + "\n"); }

  std::string SeenEnvironment() {
    std::string env = ReadFile(site_.File("seen-env"));
    std::erase(env, '\r');
    return "\n" + env;
  }

  fs::path Folder() const { return site_.dir / site_.base; }
  std::vector<std::string> FolderEntries() const {
    return fs::exists(Folder()) ? Entries(Folder()) : std::vector<std::string>{};
  }

  Site site_;
};

TEST_P(GateResumable, ANameThatExtensionsRefuseStoresNothing) {
  Configure("[accept]\nExtensions = png jpg\n");
  const Result refused = Create(10, "C:\\x\\a.png.exe");
  EXPECT_EQ(refused.out,
            TusRefusal("415 Unsupported Media Type",
                       "The file is not of a kind this site accepts (the name has the extension "
                       "\"exe\"): Extensions = png jpg"));
  EXPECT_EQ(WithoutDuration(refused.err),
            "outcome=refused method=POST reason=\"the name has the extension \\\"exe\\\"\" "
            "rule=Extensions addr=192.0.2.7 ms=N\n");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{});
  // Without a name there is no extension.
  const Result nameless = Send({"POST", "", {"HTTP_UPLOAD_LENGTH=1"}, ""});
  EXPECT_EQ(nameless.out.substr(0, 32), "Status: 415 Unsupported Media Ty") << nameless.out;

  const std::string id = CreateId(5, "b.JPG");
  EXPECT_EQ(Patch(id, 0, "bytes").out.substr(0, 24), "Status: 204 No Content\r\n");
  EXPECT_EQ(OnlyKeptCopy(site_), "bytes");
}

TEST_P(GateResumable, TheFirstBytesThatTypesRefuseRemoveTheUpload) {
  if (program().IsWindows()) GTEST_SKIP() << "Windows identifies no content types";
  Configure("[accept]\nTypes = image/png\n");
  // The first piece is too short to judge; the one that brings the first 64 KiB is judged.
  const std::string text(100000, 't');
  const std::string id = CreateId(text.size(), "notes.png");
  EXPECT_EQ(Patch(id, 0, text.substr(0, 1000)).out.substr(0, 24), "Status: 204 No Content\r\n");
  const Result refused = Patch(id, 1000, text.substr(1000, 70000));
  EXPECT_EQ(refused.out, TusRefusal("415 Unsupported Media Type",
                                    "The file is not of a kind this site accepts (the content is "
                                    "text/plain): Types = image/png"));
  EXPECT_EQ(WithoutDuration(refused.err),
            "outcome=refused method=PATCH reason=\"the content is text/plain\" rule=Types "
            "addr=\"\" ms=N\n");
  EXPECT_EQ(Head(id).out.substr(0, 22), "Status: 404 Not Found\r");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{});

  // A whole upload shorter than the bytes judged is judged when it is whole: in its PATCH, or
  // with its creation.
  const std::string id2 = CreateId(1000, "short.png");
  EXPECT_EQ(Patch(id2, 0, text.substr(0, 1000)).out.substr(0, 32),
            "Status: 415 Unsupported Media Ty");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{});
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});
  const std::string png = ReadFile(FixturePath("image.png"));
  const Result created = Send({"POST",
                               "",
                               {"HTTP_UPLOAD_LENGTH=" + std::to_string(png.size()),
                                "HTTP_UPLOAD_METADATA=filename " + Base64("p.png")},
                               png});
  EXPECT_EQ(created.out.substr(0, 20), "Status: 201 Created\r") << created.out;
  EXPECT_EQ(OnlyKeptCopy(site_), png);
}

TEST_P(GateResumable, TheCheckRunsBeforeTheHandOffAndDecides) {
  Configure("[check]\nCommand = " + CheckProgram("stream: Eicar-Test FOUND") +
            "\n[handoff]\nDigest = sha256\n");
  WriteFile(site_.File("upload.vbs"), "companion");
  Answer(1);
  std::string id = CreateId(5, "a.txt");
  const Result refused = Patch(id, 0, "virus");
  EXPECT_EQ(refused.out, TusRefusal("403 Forbidden", "stream: Eicar-Test FOUND"));
  EXPECT_NE(refused.err.find("outcome=refused method=PATCH file=a.txt reason=\"stream: "
                             "Eicar-Test FOUND\" rule=Command "),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Head(id).out.substr(0, 22), "Status: 404 Not Found\r");
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{});

  // Failing closed keeps the upload, not a copy, and leaves the last piece unacknowledged, so
  // that a client resuming from HEAD's offset sends it again and meets the check once more (a
  // HEAD that failed as the check does would make tus-js-client start a new upload).
  Answer(3);
  id = CreateId(10, "b.txt");
  EXPECT_EQ(Patch(id, 0, "clean").out.substr(0, 24), "Status: 204 No Content\r\n");
  const Result failed = Patch(id, 5, "clean");
  EXPECT_EQ(failed.out.substr(0, 35), "Status: 500 Internal Server Error\r\n") << failed.out;
  EXPECT_NE(failed.out.find(kCheckFailed), std::string::npos) << failed.out;
  EXPECT_NE(failed.err.find("exited with 3"), std::string::npos) << failed.err;
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});
  const Result head = Head(id);
  EXPECT_EQ(head.out.substr(0, 16), "Status: 200 OK\r\n") << head.out;
  EXPECT_EQ(HeaderOf(head.out, "Upload-Offset"), "5");
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});
  Answer(0);
  const Result resent = Patch(id, 5, "clean");
  EXPECT_EQ(resent.out.substr(0, 24), "Status: 204 No Content\r\n") << resent.out;
  EXPECT_EQ(OnlyKeptCopy(site_), "cleanclean");
  // "cleanclean" as sha256sum gives it.
  EXPECT_NE(HeaderOf(resent.out, "Parcelgate-Companion").find("&sha256=" + kCleanCleanSha256),
            std::string::npos)
      << resent.out;
  const std::string env = SeenEnvironment();
  for (const std::string& line :
       std::vector<std::string>{"\nUPLOAD_NAME=b.txt\n", "\nUPLOAD_SIZE=10\n",
                                "\nUPLOAD_META_FILENAME=b.txt\n", "\nUPLOAD_META_KIND=photo\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << " not in" << env;
  }
  if (!program().IsWindows()) {
    EXPECT_EQ(ReadFile(site_.File("seen-input")), "cleanclean");
  }
}

TEST_P(GateResumable, TheCreationCheckDecidesBeforeAnythingIsStored) {
  Configure("[check]\nCreationCommand = " + CheckProgram("quota exceeded for alice") + "\n");
  Answer(1);
  const Result refused = Create(10, "a.txt", {"REMOTE_USER=alice"});
  EXPECT_EQ(refused.out, TusRefusal("403 Forbidden", "quota exceeded for alice"));
  EXPECT_EQ(WithoutDuration(refused.err),
            "outcome=refused method=POST reason=\"quota exceeded for alice\" "
            "rule=CreationCommand user=alice addr=192.0.2.7 ms=N\n");
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{});
  const std::string env = SeenEnvironment();
  for (const std::string& line :
       std::vector<std::string>{"\nUPLOAD_LENGTH=10\n", "\nUPLOAD_META_FILENAME=a.txt\n",
                                "\nREMOTE_USER=alice\n", "\nREMOTE_ADDR=192.0.2.7\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << " not in" << env;
  }
  EXPECT_EQ(env.find("\nUPLOAD_FILE="), std::string::npos);
  if (!program().IsWindows()) {
    EXPECT_EQ(ReadFile(site_.File("seen-input")), "");
  }

  Answer(2);
  const Result failed = Create(10, "a.txt");
  EXPECT_EQ(failed.out.substr(0, 35), "Status: 500 Internal Server Error\r\n") << failed.out;
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{});

  Answer(0);
  const std::string id = CreateId(2, "a.txt");
  EXPECT_EQ(Patch(id, 0, "ok").out.substr(0, 24), "Status: 204 No Content\r\n");
  EXPECT_EQ(OnlyKeptCopy(site_), "ok");
}

// Refused in the request that joins the parts, or in the repeat of a request whose check did not
// answer (as a kill during the check leaves it): the final upload is joined and whole, and the
// repeat meets it.
TEST_P(GateResumable, AFinalUploadThatTheCheckRefusesGoesWithItsParts) {
  Configure("[check]\nCommand = " + CheckProgram("refused whole") + "\n");
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "the repeat of a concatenation whose check failed" : "at once");
    std::vector<std::string> urls;
    for (const std::string& piece : std::vector<std::string>{"first ", "second"}) {
      const Result part = Send(
          {"POST",
           "",
           {"HTTP_UPLOAD_LENGTH=" + std::to_string(piece.size()), "HTTP_UPLOAD_CONCAT=partial"},
           ""});
      const std::string id = CreatedId(part.out);
      EXPECT_EQ(Patch(id, 0, piece).out.substr(0, 24), "Status: 204 No Content\r\n");
      urls.push_back(std::string(kScriptName) + "/" + id);
    }
    const TusRequest concatenation{"POST",
                                   "",
                                   {"HTTP_UPLOAD_CONCAT=final;" + urls[0] + " " + urls[1],
                                    "HTTP_UPLOAD_METADATA=filename " + Base64("joined.txt")},
                                   ""};
    if (repeated) {
      Answer(3);
      const Result failed = Send(concatenation);
      EXPECT_NE(failed.out.find(kCheckFailed), std::string::npos) << failed.out;
    }
    Answer(1);
    EXPECT_EQ(Send(concatenation).out, TusRefusal("403 Forbidden", "refused whole"));
    EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{});
    if (!program().IsWindows()) {
      EXPECT_EQ(ReadFile(site_.File("seen-input")), "first second");
    }
  }
}

TEST_P(GateResumable, TheSweepGoesOnPastACheckThatFails) {
  Configure("[check]\nCommand = " + CheckProgram("never read") + "\n");
  Answer(3);
  // Empty uploads are whole at their creation: each waits for a check that answers.
  for (const char* name : {"a.txt", "b.txt"}) {
    const Result r = Create(0, name);
    EXPECT_EQ(r.out.substr(0, 35), "Status: 500 Internal Server Error\r\n") << r.out;
  }
  const Result failed = program().Run(site_, {}, {}, {"--sweep-expired"});
  EXPECT_EQ(failed.status, 1);
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = failed.err.find("for a later sweep: ", at)) != std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << failed.err;
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});
  Answer(0);
  EXPECT_EQ(program().Run(site_, {}, {}, {"--sweep-expired"}).status, 0);
  EXPECT_EQ(KeptCopies(site_).size(), 2u);
}

PARCELGATE_FOR_EVERY_BUILD(GateResumable);
}  // namespace
}  // namespace harness
