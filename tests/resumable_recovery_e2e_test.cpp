// Faults of the resumable mode that every build meets, natively and under wine: the states that a
// request killed part way leaves (made here by hand in the uploads folder) and what the next
// request or the sweep makes of them, damaged and stale files that the sweep meets, a refused
// PATCH of an upload whose length was deferred, and the expiry that each commit moves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <thread>

#include "tests/harness.h"
#include "tests/resumable_client.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

using namespace std::chrono_literals;

// An expiry that no case outlives (the latest time an HTTP date shows), and one long past.
constexpr std::string_view kLive = "expires=253402300799\n";
constexpr std::string_view kExpired = "expires=1\n";

mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

class ResumableRecovery : public ProgramTest {
 protected:
  void SetUp() override {
    site_ = Install();
    Configure("");
  }
  void Configure(std::string_view more) {
    WriteFile(site_.File("upload.ini"), "[resumable]\nEnabled = yes\n" + std::string(more));
  }
  Result Send(const TusRequest& request) {
    return program().Run(site_, TusEnv(request), {request.body});
  }
  Result Head(const std::string& id) { return Send({"HEAD", "/" + id, {}, ""}); }
  Result Patch(const std::string& id, std::size_t offset, std::string body,
               std::vector<std::string> headers = {}) {
    headers.push_back("HTTP_UPLOAD_OFFSET=" + std::to_string(offset));
    return Send({"PATCH", "/" + id, headers, std::move(body)});
  }
  Result Sweep() { return program().Run(site_, {}, {}, {"--sweep-expired"}); }

  fs::path Folder() const { return site_.dir / site_.base; }
  fs::path DataFile(const std::string& id) const { return Folder() / (id + ".bin"); }
  fs::path RecordFile(const std::string& id) const { return Folder() / (id + ".info"); }
  // The files of id in the uploads folder, sorted.
  std::vector<std::string> FilesOf(const std::string& id) const { return Entries(Folder(), id); }

  // What a request that died leaves of id: its record and, when given, its data file with the
  // mode that the program gives it.
  void Leave(const std::string& id, std::string_view record, std::optional<std::string_view> data) {
    fs::create_directories(Folder());
    WriteFile(RecordFile(id), record);
    if (!data) return;
    WriteFile(DataFile(id), *data);
    fs::permissions(DataFile(id), fs::perms::owner_read | fs::perms::owner_write);
  }
  void RemoveKeptCopies() {
    for (const std::string& kept : KeptCopies(site_)) fs::remove(site_.File(kept));
  }
  // A kept copy is a plain file with the mode of a new file. The Windows build has no modes.
  void ExpectNewFileMode(const std::string& kept) {
    if (program().IsWindows()) return;
    struct stat st {};
    ASSERT_EQ(lstat(site_.File(kept).c_str(), &st), 0) << kept;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << kept;
    EXPECT_EQ(st.st_mode & 07777, NewFileMode()) << kept;
  }
  // A path of the site as the program names it.
  std::string ProgramPath(const std::string& relative) const {
    if (!program().IsWindows()) return (site_.dir / relative).string();
    std::string path = "C:\\sites\\" + site_.dir.filename().string() + "\\" + relative;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }

  Site site_;
};

TEST_P(ResumableRecovery, AnUploadWhoseBytesAllArrivedIsHandedOffByTheNextRequestOrTheSweep) {
  // Killed after the last commit and before the hand-off: every byte is there, no key recorded.
  const std::string head =
      TusHead("200 OK", {"Cache-Control: no-store", "Upload-Length: 5", "Upload-Offset: 5",
                         "Upload-Expires: <date>", "Parcelgate-Companion: upload.html"});
  const std::string patch = TusHead("204 No Content", {"Upload-Offset: 5", "Upload-Expires: <date>",
                                                       "Parcelgate-Companion: upload.html"});
  struct Case {
    std::string label;
    std::string_view expires;
    std::function<Result(const std::string&)> run;
    std::string want;
  };
  const Case cases[] = {
      {"HEAD", kLive, [&](const std::string& id) { return Head(id); }, head},
      {"PATCH of no bytes", kLive, [&](const std::string& id) { return Patch(id, 5, ""); }, patch},
      {"sweep", kLive, [&](const std::string&) { return Sweep(); }, ""},
      {"sweep of an expired upload", kExpired, [&](const std::string&) { return Sweep(); }, ""},
  };
  char letter = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RemoveKeptCopies();
    const std::string id(32, letter++);
    Leave(id, "length=5\noffset=5\n" + std::string(c.expires), "hello");
    const Result r = c.run(id);
    EXPECT_EQ(Masked(r.out), c.want);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(DataFile(id)));
    EXPECT_EQ(OnlyKeptCopy(site_), "hello");
    for (const std::string& kept : KeptCopies(site_)) ExpectNewFileMode(kept);
  }
  // A termination of such an upload removes it and keeps nothing.
  RemoveKeptCopies();
  const std::string id(32, letter);
  Leave(id, "length=5\noffset=5\n" + std::string(kLive), "hello");
  EXPECT_EQ(Send({"DELETE", "/" + id, {}, ""}).out, TusHead("204 No Content", {}));
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});
  EXPECT_EQ(FilesOf(id), std::vector<std::string>{});
}

TEST_P(ResumableRecovery, AHandOffKilledBetweenItsLinkAndItsUnlinkEndsWithItsOneKeptCopy) {
  WriteFile(site_.File("upload.vbs"), "' the companion\r\n");
  const std::string companion = "upload.vbs?file=%61%2E%74%78%74&key=%31%32%33%34%35%36";
  const std::string id(32, 'c');
  Leave(id,
        "length=5\noffset=5\nmetadata=filename " + Base64("a.txt") + "\n" + std::string(kLive) +
            "key=123456\ncompanion=" + companion + "\n",
        "hello");
  // The kept copy got its name as a second link to the data, still with the data's mode.
  fs::create_hard_link(DataFile(id), site_.File("upload_123456.dat"));
  EXPECT_EQ(Masked(Head(id).out),
            TusHead("200 OK", {"Cache-Control: no-store", "Upload-Length: 5",
                               "Upload-Metadata: filename YS50eHQ=", "Upload-Offset: 5",
                               "Upload-Expires: <date>", "Parcelgate-Companion: " + companion}));
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{"upload_123456.dat"});
  EXPECT_EQ(ReadFile(site_.File("upload_123456.dat")), "hello");
  ExpectNewFileMode("upload_123456.dat");
  EXPECT_EQ(FilesOf(id), std::vector<std::string>{id + ".info"});
}

TEST_P(ResumableRecovery, ACreationKilledBeforeItsDataFileLeavesAnUploadThatTakesItsBytes) {
  const std::string id(32, 'b');
  Leave(id, "length=5\noffset=0\n" + std::string(kLive), std::nullopt);
  EXPECT_EQ(Head(id).out,
            TusHead("200 OK", {"Cache-Control: no-store", "Upload-Length: 5", "Upload-Offset: 0",
                               "Upload-Expires: Fri, 31 Dec 9999 23:59:59 GMT"}));
  EXPECT_EQ(Masked(Patch(id, 0, "hello").out),
            TusHead("204 No Content", {"Upload-Offset: 5", "Upload-Expires: <date>",
                                       "Parcelgate-Companion: upload.html"}));
  EXPECT_EQ(OnlyKeptCopy(site_), "hello");
  EXPECT_EQ(FilesOf(id), std::vector<std::string>{id + ".info"});
}

TEST_P(ResumableRecovery, TheSweepRemovesADataFileWithoutItsRecordOnceOlderThanTheExpiry) {
  // A removal killed after the record went and before the data did.
  Configure("ExpireAfter = 1h\n");
  const std::string old(32, 'a');
  const std::string young(32, 'b');
  fs::create_directories(Folder());
  WriteFile(DataFile(old), "hel");
  fs::last_write_time(DataFile(old), fs::file_time_type::clock::now() - 2h);
  WriteFile(DataFile(young), "hel");
  const Result r = Sweep();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Entries(Folder()), std::vector<std::string>{young + ".bin"});
}

TEST_P(ResumableRecovery, AStaleRecordWriteIsRemovedByTheNextRequestOrTheSweep) {
  // A record write killed before its rename: <id>.info.tmp, or a fresh name of the kind
  // earlier versions used.
  Configure("ExpireAfter = 1h\n");
  struct Case {
    std::string label;
    bool upload;  // the id names a live upload (record and data), else nothing but the file
    bool old;     // the file is older than ExpireAfter
    std::string suffix;
    std::function<Result(const std::string&)> run;
    bool removed;
  };
  const auto sweep = [&](const std::string&) { return Sweep(); };
  const Case cases[] = {
      {"HEAD", true, false, ".info.tmp", [&](const std::string& id) { return Head(id); }, true},
      {"PATCH", true, false, ".info.tmp", [&](const std::string& id) { return Patch(id, 0, "he"); },
       true},
      {"sweep of a live upload", true, false, ".info.tmp", sweep, true},
      {"sweep, old, no upload", false, true, ".info.tmp", sweep, true},
      {"sweep, old, an earlier version's name", true, true, ".info.4242.0.tmp", sweep, true},
      // Perhaps the first record of a creation that is running now.
      {"sweep, new, no upload", false, false, ".info.tmp", sweep, false},
  };
  char letter = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id(32, letter++);
    if (c.upload) Leave(id, "length=5\noffset=0\n" + std::string(kLive), "");
    fs::create_directories(Folder());
    const fs::path stale = Folder() / (id + c.suffix);
    WriteFile(stale, "length=5\noff");
    if (c.old) fs::last_write_time(stale, fs::file_time_type::clock::now() - 2h);
    c.run(id);
    EXPECT_EQ(fs::exists(stale), !c.removed);
    if (c.upload) {
      EXPECT_TRUE(fs::exists(RecordFile(id)));
    }
  }
}

TEST_P(ResumableRecovery, TheSweepSkipsADamagedRecordNamesItAndRemovesTheOtherExpiredUploads) {
  Configure("ExpireAfter = 1h\n");
  const std::string live(32, '1');
  const std::string damaged(32, 'd');
  Leave(live, "length=5\noffset=0\n" + std::string(kLive), "");
  Leave(damaged, "offset=many\n", "hel");
  Leave(std::string(32, 'e'), "length=5\noffset=3\n" + std::string(kExpired), "hel");
  Leave(std::string(32, 'f'), "length=5\noffset=0\n" + std::string(kExpired), "");
  const Result r = Sweep();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Entries(Folder()), (std::vector<std::string>{live + ".bin", live + ".info",
                                                         damaged + ".bin", damaged + ".info"}));
  const std::string path = ProgramPath(site_.base + "/" + damaged + ".info");
  EXPECT_NE(r.err.find(path), std::string::npos) << "standard error does not name " << path << ":\n"
                                                 << r.err;
}

class ResumableRefusedPatch : public ResumableRecovery {};

TEST_P(ResumableRefusedPatch, LeavesALengthThatWasDeferredDeferred) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"HTTP_UPLOAD_LENGTH=3"},
       TusRefusal("413 Content Too Large", "The body is longer than the rest of the upload")},
      {{"HTTP_UPLOAD_LENGTH=5", "HTTP_UPLOAD_CHECKSUM=" + Sha1Checksum("hallo")},
       TusRefusal("460 Checksum Mismatch", "The piece does not match Upload-Checksum")},
  };
  for (const auto& [headers, want] : cases) {
    SCOPED_TRACE(want);
    const std::string id = CreatedId(Send({"POST", "", {"HTTP_UPLOAD_DEFER_LENGTH=1"}, ""}).out);
    const std::string before = Head(id).out;
    ASSERT_EQ(HeaderOf(before, "Upload-Defer-Length"), "1") << before;
    EXPECT_EQ(Patch(id, 0, "hello", headers).out, want);
    EXPECT_EQ(Head(id).out, before);
    EXPECT_EQ(ReadFile(DataFile(id)), "");
  }
}

class ResumableExpiry : public ResumableRecovery {};

TEST_P(ResumableExpiry, EachCommitMovesTheExpiry) {
  Configure("ExpireAfter = 2s\n");
  // Timed by the expiry that each answer announces. A PATCH refused once the expiry it had to
  // beat had passed is a machine too loaded to send it in time: tried again with a new upload.
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const Result created = Send({"POST", "", {"HTTP_UPLOAD_LENGTH=5"}, ""});
    const std::string id = CreatedId(created.out);
    const auto created_expires = ExpiresAt(created.out);
    // In the second after the creation's, so that a moved expiry is a later one. Each wait ends
    // a little past the second: the program's clock, read coarsely, may lag a few milliseconds.
    std::this_thread::sleep_until(created_expires - 1s + 100ms);
    const Result first = Patch(id, 0, "hel");
    if (first.out.find("Status: 204 ") != 0) {
      ASSERT_TRUE(std::chrono::system_clock::now() >= created_expires && attempt < 3) << first.out;
      continue;
    }
    const auto first_expires = ExpiresAt(first.out);
    ASSERT_GT(first_expires, created_expires)
        << "the PATCH did not move Upload-Expires from the creation's "
        << HeaderOf(created.out, "Upload-Expires") << ":\n"
        << first.out;
    std::this_thread::sleep_until(created_expires + 100ms);
    const Result last = Patch(id, 3, "lo");
    if (last.out.find("Status: 204 ") != 0) {
      ASSERT_TRUE(std::chrono::system_clock::now() >= first_expires && attempt < 3)
          << "refused before the Upload-Expires of the PATCH before it:\n"
          << last.out;
      continue;
    }
    EXPECT_EQ(Masked(last.out),
              TusHead("204 No Content", {"Upload-Offset: 5", "Upload-Expires: <date>",
                                         "Parcelgate-Companion: upload.html"}));
    EXPECT_EQ(OnlyKeptCopy(site_), "hello");
    return;
  }
}

TEST_P(ResumableExpiry, AnExpiryOfZeroIsASettingsError) {
  for (const std::string value : {"0", "0s"}) {
    SCOPED_TRACE(value);
    Configure("ExpireAfter = " + value + "\n");
    const Result r = Send({"POST", "", {"HTTP_UPLOAD_LENGTH=5"}, ""});
    EXPECT_EQ(r.out, TrappedErrorPage("ReadSettings", 13, "Type mismatch - upload.ini line 3"));
    EXPECT_NE(r.err.find("key ExpireAfter: the value \\\"" + value +
                         "\\\" is not a duration above zero (digits with s, m, h or d)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(Folder()));
  }
}

PARCELGATE_FOR_EVERY_BUILD(ResumableRecovery);
PARCELGATE_FOR_EVERY_BUILD(ResumableRefusedPatch);
PARCELGATE_FOR_EVERY_BUILD(ResumableExpiry);

}  // namespace
}  // namespace harness
