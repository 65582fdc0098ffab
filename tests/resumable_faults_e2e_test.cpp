// Faults of the resumable mode on the native build: the program killed or terminated mid-PATCH,
// an upload that expires or whose data file is swapped for a link while a PATCH writes it, the
// uploads folder's file system full or short of MinFreeBytes at creation, mid-PATCH and at a
// concatenation (a small tmpfs mounted here), and a refused PATCH whose body the program still
// reads to its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "tests/harness.h"
#include "tests/resumable_client.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;

std::string Pattern(std::size_t size) {
  std::mt19937 generator(static_cast<unsigned>(size));
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// The program started on a request whose body the test writes as it likes.
class RunningRequest {
 public:
  RunningRequest(const Site& site, const TusRequest& request)
      : RunningRequest(site, TusEnv(request)) {}
  RunningRequest(const Site& site, std::vector<std::string> env) {
    env.push_back("TMPDIR=" + site.temp.string());
    const PipedProcess process =
        SpawnPiped({(site.dir / (site.base + site.extension)).string()}, env);
    pid_ = process.pid;
    input_ = process.input;
    output_ = process.output;
  }
  RunningRequest(const RunningRequest&) = delete;
  RunningRequest& operator=(const RunningRequest&) = delete;
  ~RunningRequest() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(output_);
  }

  // False when the program stopped reading (the pipe broke).
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(input_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void Signal(int signal) { kill(pid_, signal); }
  // Closes the input, reads the output to its end and waits for the exit; the exit status.
  int Finish(std::string& out) {
    close(input_);
    input_ = -1;
    char block[4096];
    for (ssize_t n; (n = read(output_, block, sizeof block)) > 0;) out.append(block, n);
    const int status = WaitForExit(pid_, std::chrono::seconds(60));
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

bool WaitFor(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The environment of a request whose body comes chunked: no CONTENT_LENGTH at all.
std::vector<std::string> ChunkedEnv(const TusRequest& request) {
  std::vector<std::string> env = TusEnv(request);
  std::erase_if(env, [](const std::string& v) { return v.starts_with("CONTENT_LENGTH="); });
  return env;
}

class ResumableFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = Native()->Install(root_.path(), "upload");
    Configure("");
  }
  void Configure(const std::string& more) {
    WriteFile(site_.File("upload.ini"), "[resumable]\nEnabled = yes\n" + more);
  }
  Result Send(const TusRequest& request) {
    return Native()->Run(site_, TusEnv(request), {request.body});
  }
  std::string Create(std::size_t length) {
    return CreatedId(Send({"POST", "", {"HTTP_UPLOAD_LENGTH=" + std::to_string(length)}, ""}).out);
  }
  // A PATCH of length bytes at offset, started with its body still to be written.
  RunningRequest StartPatch(const std::string& id, std::size_t offset, std::size_t length) {
    return RunningRequest(site_, {"PATCH",
                                  "/" + id,
                                  {"HTTP_UPLOAD_OFFSET=" + std::to_string(offset),
                                   "CONTENT_LENGTH=" + std::to_string(length)},
                                  ""});
  }
  Result Patch(const std::string& id, std::size_t offset, std::string body) {
    return Send(
        {"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=" + std::to_string(offset)}, std::move(body)});
  }
  std::size_t Offset(const std::string& id) {
    return std::stoul(HeaderOf(Send({"HEAD", "/" + id, {}, ""}).out, "Upload-Offset"));
  }
  // The offset that the upload's record holds now, read as a concurrent HEAD would.
  std::size_t RecordedOffset(const fs::path& folder, const std::string& id) {
    const std::string record = ReadFile(folder / (id + ".info"));
    const auto at = record.find("offset=");
    return at == std::string::npos ? 0 : std::stoul(record.substr(at + 7));
  }
  // The data up to the reported offset is exact, and the rest resumes to an exact kept copy.
  void ExpectExactAndResume(const fs::path& folder, const std::string& id,
                            const std::string& data) {
    const std::size_t offset = Offset(id);
    const std::string stored = ReadFile(folder / (id + ".bin"));
    ASSERT_GE(stored.size(), offset);
    EXPECT_TRUE(stored.compare(0, offset, data, 0, offset) == 0) << "offset " << offset;
    EXPECT_EQ(HeaderOf(Patch(id, offset, data.substr(offset)).out, "Parcelgate-Companion"),
              "upload.html");
    EXPECT_EQ(OnlyKeptCopy(site_), data);
    EXPECT_EQ(Entries(folder), std::vector<std::string>{id + ".info"});
  }
  fs::path Folder() const { return site_.dir / "upload"; }

  TempDir root_;
  Site site_;
};

TEST_F(ResumableFaults, AProgramKilledMidPatchResumesFromAnOffsetWhoseBytesAreExact) {
  const std::string data = Pattern(24 * kMiB);
  const std::string id = Create(data.size());
  {
    RunningRequest patch = StartPatch(id, 0, data.size());
    // Offsets are committed on the way after 8 MiB and a second: a piece each 100 ms lets the
    // program commit at least once before the kill.
    for (std::size_t at = 0; at < 20 * kMiB; at += kMiB) {
      ASSERT_TRUE(patch.Write(std::string_view(data).substr(at, kMiB)));
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(WaitFor([&] { return RecordedOffset(Folder(), id) >= 8 * kMiB; }));
    patch.Signal(SIGKILL);
  }
  EXPECT_GE(Offset(id), 8 * kMiB);
  ExpectExactAndResume(Folder(), id, data);
}

TEST_F(ResumableFaults, ATerminatedPatchKeepsEveryByteThatArrived) {
  const std::string data = Pattern(12 * kMiB);
  const std::string id = Create(data.size());
  const std::size_t sent = 5 * kMiB + 123;
  RunningRequest patch = StartPatch(id, 0, data.size());
  ASSERT_TRUE(patch.Write(std::string_view(data).substr(0, sent)));
  // The last bytes may still wait in the pipe or the program's read-ahead: they arrived too.
  ASSERT_TRUE(WaitFor([&] { return fs::file_size(Folder() / (id + ".bin")) >= 5 * kMiB; }));
  patch.Signal(SIGTERM);
  std::string out;
  EXPECT_EQ(patch.Finish(out), 128 + SIGTERM);
  EXPECT_EQ(Masked(out), TusHead("204 No Content", {"Upload-Offset: " + std::to_string(sent),
                                                    "Upload-Expires: <date>"}));
  EXPECT_EQ(Offset(id), sent);
  ExpectExactAndResume(Folder(), id, data);
}

TEST_F(ResumableFaults, ARefusedPatchStillReadsItsWholeBody) {
  const std::string id = Create(8 * kMiB);
  RunningRequest patch = StartPatch(id, 5, 4 * kMiB);
  EXPECT_TRUE(patch.Write(std::string(4 * kMiB, 'x')));
  std::string out;
  EXPECT_EQ(patch.Finish(out), 0);
  EXPECT_EQ(out, TusRefusal("409 Conflict", "Upload-Offset is not the upload's offset"));
}

TEST_F(ResumableFaults, TheSweepLeavesAnExpiredUploadThatARequestIsWriting) {
  // Expiry times are whole seconds: 3 s leave the PATCH time to start on a loaded machine.
  Configure("ExpireAfter = 3s\n");
  const std::string data = Pattern(2 * kMiB);
  const std::string id = Create(data.size());
  RunningRequest patch = StartPatch(id, 0, data.size());
  ASSERT_TRUE(patch.Write(std::string_view(data).substr(0, kMiB)));
  const fs::path stored = Folder() / (id + ".bin");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(stored) && fs::file_size(stored) > 0; }));
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(Native()->Run(site_, {}, {}, {"--sweep-expired"}).out, "");
  EXPECT_EQ(Entries(Folder()), (std::vector<std::string>{id + ".bin", id + ".info"}));
  ASSERT_TRUE(patch.Write(std::string_view(data).substr(kMiB)));
  std::string out;
  EXPECT_EQ(patch.Finish(out), 0);
  EXPECT_EQ(HeaderOf(out, "Parcelgate-Companion"), "upload.html");
  EXPECT_EQ(OnlyKeptCopy(site_), data);
}

// The sweep runs from a timer or cron, where its error is all the operator sees: it names the
// folder that it could not sweep.
TEST_F(ResumableFaults, TheSweepsErrorNamesTheFolder) {
  const fs::path folder = root_.path() / "not a folder";
  WriteFile(folder, "a file\n");
  Configure("Folder = " + folder.string() + "\n");
  const Result sweep = Native()->Run(site_, {}, {}, {"--sweep-expired"});
  const std::string description = "Path not found - " + folder.string();
  EXPECT_EQ(sweep.out, TrappedErrorPage("SweepExpiredUploads", 76, description));
  EXPECT_EQ(WithoutDuration(sweep.err),
            "time=T outcome=error method=\"\" label=SweepExpiredUploads error=76 reason=\"" +
                description + "\" addr=\"\" ms=N\n");
}

// Started as root over a folder of the web server's user, the sweep would leave records and
// copies that user cannot change: it refuses, naming the user, and changes nothing.
TEST_F(ResumableFaults, TheSweepAsRootRefusesAFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the folder to another user";
  Configure("ExpireAfter = 1s\n");
  const std::string id = Create(10);
  const std::vector<std::string> files{id + ".bin", id + ".info"};
  ASSERT_EQ(Entries(Folder()), files);
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(chown(Folder().c_str(), 65534, 65534), 0);
  const Result refused = Native()->Run(site_, {}, {}, {"--sweep-expired"});
  EXPECT_EQ(refused.status, 1);
  const std::string owner = "nobody";  // uid 65534 on Debian
  EXPECT_EQ(refused.out,
            TrappedErrorPage("SweepExpiredUploads", 70,
                             "Permission denied - --sweep-expired runs as root, and " +
                                 Folder().string() + " is " + owner + "'s: run it as " + owner));
  EXPECT_EQ(Entries(Folder()), files);
  ASSERT_EQ(chown(Folder().c_str(), 0, 0), 0);
  EXPECT_EQ(Native()->Run(site_, {}, {}, {"--sweep-expired"}).status, 0);
  EXPECT_EQ(Entries(Folder()), std::vector<std::string>{});
}

TEST_F(ResumableFaults, AHeadOfAnExpiredUploadThatARequestIsWritingAnswersItsState) {
  Configure("ExpireAfter = 3s\n");
  const std::string data = Pattern(2 * kMiB);
  const Result created =
      Send({"POST", "", {"HTTP_UPLOAD_LENGTH=" + std::to_string(data.size())}, ""});
  const std::string id = CreatedId(created.out);
  RunningRequest patch = StartPatch(id, 0, data.size());
  ASSERT_TRUE(patch.Write(std::string_view(data).substr(0, kMiB)));
  const fs::path stored = Folder() / (id + ".bin");
  ASSERT_TRUE(WaitFor([&] { return fs::file_size(stored) > 0; }));
  std::this_thread::sleep_until(ExpiresAt(created.out) + 100ms);
  EXPECT_EQ(Masked(Send({"HEAD", "/" + id, {}, ""}).out),
            TusHead("200 OK", {"Cache-Control: no-store", "Upload-Length: 2097152",
                               "Upload-Offset: 0", "Upload-Expires: <date>"}));
  ASSERT_TRUE(patch.Write(std::string_view(data).substr(kMiB)));
  std::string out;
  EXPECT_EQ(patch.Finish(out), 0);
  EXPECT_EQ(HeaderOf(out, "Parcelgate-Companion"), "upload.html") << out;
  EXPECT_EQ(OnlyKeptCopy(site_), data);
}

TEST_F(ResumableFaults, TheHandOffNeverFollowsALinkPutInPlaceOfTheData) {
  const fs::path victim = root_.path() / "victim.txt";
  WriteFile(victim, "not the upload's");
  const auto mode = fs::perms::owner_read | fs::perms::owner_write;
  fs::permissions(victim, mode);
  const std::string data = Pattern(2 * kMiB);
  const std::string id = Create(data.size());
  RunningRequest patch = StartPatch(id, 0, data.size());
  ASSERT_TRUE(patch.Write(std::string_view(data).substr(0, kMiB)));
  const fs::path stored = Folder() / (id + ".bin");
  ASSERT_TRUE(WaitFor([&] { return fs::file_size(stored) > 0; }));
  // What anyone who may write the uploads folder could do while the last piece goes in.
  fs::create_symlink(victim, Folder() / "swap");
  fs::rename(Folder() / "swap", stored);
  ASSERT_TRUE(patch.Write(std::string_view(data).substr(kMiB)));
  std::string out;
  patch.Finish(out);
  const std::string head = TusHead("500 Internal Server Error", {"Content-type: text/html"});
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_NE(out.find("<li>Error: 75 - "), std::string::npos) << out;
  for (const std::string& kept : KeptCopies(site_)) {
    EXPECT_FALSE(fs::is_symlink(site_.File(kept))) << kept;
  }
  EXPECT_EQ(ReadFile(victim), "not the upload's");
  EXPECT_TRUE(fs::status(victim).permissions() == mode)
      << "the victim's mode is now " << std::oct
      << static_cast<int>(fs::status(victim).permissions());
}

// A tmpfs of its own for the uploads folder; the cases skip where mounting is not allowed.
class ResumableFullDisk : public ResumableFaults {
 protected:
  void SetUp() override {
    ResumableFaults::SetUp();
    mount_ = root_.path() / "small";
    fs::create_directory(mount_);
    if (mount("parcelgate", mount_.c_str(), "tmpfs", 0, "size=10m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    Configure("Folder = " + mount_.string() + "\n");
  }
  void TearDown() override {
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  }
  // Fills the file system up to its last byte.
  void Fill() {
    const int fd = open((mount_ / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(64 * 1024, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }
  fs::path mount_;
  bool mounted_ = false;
};

TEST_F(ResumableFullDisk, AFullFolderRefusesACreationAndKeepsNothingOfIt) {
  Fill();
  EXPECT_EQ(Send({"POST", "", {"HTTP_UPLOAD_LENGTH=10"}, ""}).out,
            TusRefusal("507 Insufficient Storage", "The uploads folder is full"));
  EXPECT_EQ(Entries(mount_), std::vector<std::string>{"filler"});
}

TEST_F(ResumableFullDisk, AFolderThatFillsMidPatchKeepsTheCommittedBytesAndResumes) {
  const std::string data = Pattern(12 * kMiB);
  const std::string id = Create(data.size());
  RunningRequest patch = StartPatch(id, 0, data.size());
  // Slowly enough for a commit on the way, before the 10 MiB file system fills up.
  for (std::size_t at = 0; at < data.size() && patch.Write(std::string_view(data).substr(at, kMiB));
       at += kMiB) {
    std::this_thread::sleep_for(150ms);
  }
  std::string out;
  EXPECT_EQ(patch.Finish(out), 0);
  // What was stored and flushed before the file system filled up, 8 MiB at least.
  const std::string kept = HeaderOf(out, "Upload-Offset");
  ASSERT_FALSE(kept.empty()) << out;
  EXPECT_GE(std::stoul(kept), 8 * kMiB);
  EXPECT_EQ(out, TusRefusal("507 Insufficient Storage", "The uploads folder is full",
                            {"Upload-Offset: " + kept}));
  EXPECT_EQ(Offset(id), std::stoul(kept));
  ASSERT_EQ(mount("parcelgate", mount_.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
  ExpectExactAndResume(mount_, id, data);
}

TEST_F(ResumableFullDisk, AChunkedPatchStopsWhereTheFreeSpaceWouldDropBelowMinFreeBytes) {
  Configure("Folder = " + mount_.string() + "\n[limits]\nMinFreeBytes = 5M\n");
  const std::string id = CreatedId(Send({"POST", "", {"HTTP_UPLOAD_DEFER_LENGTH=1"}, ""}).out);
  ASSERT_EQ(HeaderOf(Patch(id, 0, Pattern(kMiB)).out, "Upload-Offset"), "1048576");
  // 1 MiB and 6 MiB fit the 10 MiB file system, but leave less than 5 MiB free.
  RunningRequest patch(site_, ChunkedEnv({"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=1048576"}, ""}));
  patch.Write(Pattern(6 * kMiB));
  std::string out;
  EXPECT_EQ(patch.Finish(out), 0);
  EXPECT_EQ(out,
            TusRefusal("507 Insufficient Storage", "Too little free space is left for this upload",
                       {"Upload-Offset: 1048576"}));
  EXPECT_EQ(fs::file_size(mount_ / (id + ".bin")), kMiB);
  EXPECT_EQ(Offset(id), kMiB);
}

TEST_F(ResumableFullDisk, APatchThatFillsTheFolderCutsTheDataBackToTheCommittedOffset) {
  const std::string data = Pattern(12 * kMiB);
  const std::string id = Create(data.size());
  ASSERT_EQ(HeaderOf(Patch(id, 0, data.substr(0, kMiB)).out, "Upload-Offset"), "1048576");
  const Result r = Patch(id, kMiB, data.substr(kMiB));
  const std::string kept = HeaderOf(r.out, "Upload-Offset");
  ASSERT_FALSE(kept.empty()) << r.out;
  EXPECT_EQ(r.out, TusRefusal("507 Insufficient Storage", "The uploads folder is full",
                              {"Upload-Offset: " + kept}));
  EXPECT_GE(std::stoul(kept), kMiB);
  EXPECT_EQ(fs::file_size(mount_ / (id + ".bin")), std::stoul(kept));
  EXPECT_EQ(Offset(id), std::stoul(kept));
}

TEST_F(ResumableFullDisk, AConcatenationOnAFullFolderIsRefusedAndLeavesThePartsAsTheyWere) {
  // Two parts of 4 MiB fit the 10 MiB file system; the 8 MiB that join them do not.
  const std::vector<std::string> bytes = {Pattern(4 * kMiB), std::string(4 * kMiB, 'p')};
  std::vector<std::string> parts;
  std::string urls;
  for (const std::string& part : bytes) {
    const Result r =
        Send({"POST", "", {"HTTP_UPLOAD_CONCAT=partial", "HTTP_UPLOAD_LENGTH=4194304"}, part});
    ASSERT_EQ(HeaderOf(r.out, "Upload-Offset"), "4194304") << r.out;
    parts.push_back(CreatedId(r.out));
    urls += " " + std::string(kScriptName) + "/" + parts.back();
  }
  const auto before = Entries(mount_);
  std::vector<std::string> heads;
  for (const std::string& part : parts) heads.push_back(Send({"HEAD", "/" + part, {}, ""}).out);
  EXPECT_EQ(Send({"POST", "", {"HTTP_UPLOAD_CONCAT=final;" + urls.substr(1)}, ""}).out,
            TusRefusal("507 Insufficient Storage", "The uploads folder is full"));
  EXPECT_EQ(Entries(mount_), before);
  for (std::size_t n = 0; n < parts.size(); ++n) {
    EXPECT_EQ(Send({"HEAD", "/" + parts[n], {}, ""}).out, heads[n]);
    EXPECT_TRUE(ReadFile(mount_ / (parts[n] + ".bin")) == bytes[n]) << "part " << n;
  }
}

}  // namespace
}  // namespace harness
