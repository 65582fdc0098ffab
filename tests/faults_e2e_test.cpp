// Faults of the machine around a request, each with its one outcome and nothing left behind: full
// and read-only file systems, a page file that cannot be read, standard output closed by the
// server and standard input closed part way.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/resumable_client.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

// A file system mounted by the test over dir, unmounted with the fixture. Mounting needs a
// privilege that not every machine grants; a test without it is skipped.
class Mount {
 public:
  Mount(const fs::path& dir, const char* type, const char* source, unsigned long flags,
        const std::string& options)
      : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = mount(source, dir.c_str(), type, flags, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~Mount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

#define SKIP_UNLESS_MOUNTED(m) \
  if (!(m).mounted()) GTEST_SKIP() << "cannot mount here: " << (m).error()

const std::string kMegabyte(1 << 20, 'M');

std::vector<std::string> UploadEnv(const std::string& body) {
  return MultipartEnv("b", body.size());
}

// Mounting is a Linux matter: these cases run the native build.
class FileSystemFaults : public ::testing::Test {
 protected:
  Site NewSite() { return Native()->Install(root_.path(), "upload"); }
  Result Run(const Site& site, const std::vector<std::string>& env, const std::string& body) {
    return Native()->Run(site, env, {body});
  }
  TempDir root_;
  TempDir elsewhere_;
};

struct FullTempCase {
  std::string label;
  std::string options;
  std::string content;
  std::string expected;  // empty: the upload succeeds
};

TEST_F(FileSystemFaults, AFullTemporaryFileSystemEndsWithDiskFullAndLeavesNoFile) {
  const std::vector<FullTempCase> cases = {
      {"no room for the content", "size=64k", kMegabyte,
       TrappedErrorPage("DecodeMultiPartFile", 61, "Disk full")},
      {"no room for a name", "nr_inodes=1", "tiny",
       TrappedErrorPage("MakeTempFile", 61, "Disk full")},
      {"room enough", "size=64k", "fits", ""},
  };
  for (const FullTempCase& c : cases) {
    SCOPED_TRACE(c.label);
    Site site = NewSite();
    site.temp = site.dir / "small";
    const Mount small(site.temp, "tmpfs", "tmpfs", 0, c.options);
    SKIP_UNLESS_MOUNTED(small);
    const std::string body = OneFileBody("b", "big.bin", c.content);
    const Result r = Run(site, UploadEnv(body), body);
    if (c.expected.empty()) {
      EXPECT_EQ(r.out, SuccessResponse());
      EXPECT_EQ(OnlyKeptCopy(site), c.content);
    } else {
      EXPECT_EQ(r.out, c.expected);
      EXPECT_EQ(KeptCopies(site), std::vector<std::string>{});
    }
    // The error page waits for the whole body, so that a server can deliver it.
    EXPECT_FALSE(r.inputCut);
    EXPECT_EQ(Entries(site.temp), std::vector<std::string>{});
  }
}

TEST_F(FileSystemFaults, AProgramFolderThatFillsDuringTheCopyKeepsNoPartialCopy) {
  Site site = NewSite();
  const fs::path program = site.dir / "upload.cgi";
  site.dir = site.dir / "full";
  // Room for the program and a little more, far less than the upload.
  const auto room = fs::file_size(program) + 256 * 1024;
  const Mount full(site.dir, "tmpfs", "tmpfs", 0, "size=" + std::to_string(room));
  SKIP_UNLESS_MOUNTED(full);
  fs::copy_file(program, site.dir / "upload.cgi");
  site.temp = elsewhere_.path();
  const std::string body = OneFileBody("b", "big.bin", kMegabyte);
  const Result r = Run(site, UploadEnv(body), body);
  EXPECT_EQ(r.out, TrappedErrorPage("main - call CGI_Main", 61, "Disk full"));
  EXPECT_EQ(Entries(site.dir), std::vector<std::string>{"upload.cgi"});
  EXPECT_EQ(Entries(site.temp), std::vector<std::string>{});
}

TEST_F(FileSystemFaults, AReadOnlyProgramFolderFailsPagesAndCopiesWithTheErrorPage) {
  Site site = NewSite();
  site.temp = elsewhere_.path();
  const Site withForm = NewSite();
  ASSERT_EQ(Run(withForm, {"REQUEST_METHOD=GET"}, "").out, FormResponse());
  // Tests run as root, whom permission bits do not stop: a read-only bind mount does.
  const Mount bind(site.dir, nullptr, site.dir.c_str(), MS_BIND, "");
  SKIP_UNLESS_MOUNTED(bind);
  const Mount readOnly(site.dir, nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, "");
  SKIP_UNLESS_MOUNTED(readOnly);
  const std::string denied = TrappedErrorPage("main - call CGI_Main", 70, "Permission denied");
  EXPECT_EQ(Run(site, {"REQUEST_METHOD=GET"}, "").out, denied);
  const std::string body = OneFileBody("b", "a.txt", "content");
  EXPECT_EQ(Run(site, UploadEnv(body), body).out, denied);
  EXPECT_EQ(Entries(site.dir), (std::vector<std::string>{"tmp", "upload.cgi"}));
  EXPECT_EQ(Entries(site.temp), std::vector<std::string>{});
}

// A kept copy that has to be copied, because its bytes lie on another file system than the
// program's folder (a local temporary folder, a shared one for the program), while the program
// is killed at each change of the file system in turn: no kill leaves a kept copy that is not
// the whole upload, and the run without a kill keeps it once.
struct CopyAcrossCase {
  std::string label;
  bool resumable;  // a creation with the whole upload; otherwise a form upload
};

TEST_F(FileSystemFaults, AKillWhileTheKeptCopyIsCopiedLeavesNoPartialCopyUnderAKeptName) {
  const std::string content(3 * 1024 * 1024 + 17, 'c');
  const std::vector<CopyAcrossCase> cases = {
      {"a form upload, temporary folder elsewhere", false},
      {"a resumable upload, uploads folder elsewhere", true}};
  for (const CopyAcrossCase& c : cases) {
    SCOPED_TRACE(c.label);
    int stops = 0;
    for (int n = 1; n < 200; ++n) {
      SCOPED_TRACE("stop " + std::to_string(n));
      const TempDir root;
      Site site = Native()->Install(root.path(), "upload", Executable::Crash);
      const fs::path other = site.dir / "other";
      const Mount mounted(other, "tmpfs", "tmpfs", 0, "size=16m");
      SKIP_UNLESS_MOUNTED(mounted);
      std::vector<std::string> env = {"PARCELGATE_CRASH_AT=" + std::to_string(n)};
      std::string body;
      if (c.resumable) {
        WriteFile(site.File("upload.ini"),
                  "[resumable]\nEnabled = yes\nFolder = " + other.string() + "\n");
        body = content;
        const auto tus = TusEnv({"POST",
                                 "",
                                 {"HTTP_UPLOAD_LENGTH=" + std::to_string(content.size()),
                                  "HTTP_UPLOAD_METADATA=filename " + Base64("a.bin")},
                                 body});
        env.insert(env.end(), tus.begin(), tus.end());
      } else {
        site.temp = other;
        body = OneFileBody("b", "a.bin", content);
        const auto upload = UploadEnv(body);
        env.insert(env.end(), upload.begin(), upload.end());
      }
      const Result r = Native()->Run(site, env, {body});
      // A copy in progress has a fresh name of its own (upload_NNNNNN.dat.<pid>.<n>.tmp).
      std::vector<std::string> kept;
      for (const std::string& name : KeptCopies(site)) {
        if (name.ends_with(".dat")) kept.push_back(name);
      }
      for (const std::string& name : kept) {
        EXPECT_EQ(fs::file_size(site.File(name)), content.size()) << name;
      }
      if (r.status != 86) {
        EXPECT_EQ(kept.size(), 1u);
        break;
      }
      stops = n;
    }
    EXPECT_GT(stops, 0);
  }
}

enum class Output { kClosed, kNoReader };

// Runs the installed program with body as its standard input file and a standard output that
// the server has closed; the exit status, or 128 + signal, or -1 after a 30 s deadline.
int RunWithoutReader(const Site& site, const std::vector<std::string>& env, const std::string& body,
                     Output output) {
  const fs::path input = site.dir / "body.in";
  WriteFile(input, body);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return -1;
  close(pipeEnds[0]);
  signal(SIGPIPE, SIG_IGN);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  if (output == Output::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  }
  std::vector<std::string> fullEnv{"TMPDIR=" + site.temp.string()};
  fullEnv.insert(fullEnv.end(), env.begin(), env.end());
  const pid_t pid = Spawn({(site.dir / "upload.cgi").string()}, fullEnv, actions);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  const int status = WaitForExit(pid, std::chrono::seconds(30));
  fs::remove(input);
  return status;
}

TEST_F(FileSystemFaults, StandardOutputClosedByTheServerStillEndsTheRequestCleanly) {
  const std::string body = OneFileBody("b", "a.txt", "kept though nobody reads the page");
  const std::string cut = body.substr(0, body.size() / 2);
  for (Output output : {Output::kClosed, Output::kNoReader}) {
    SCOPED_TRACE(output == Output::kClosed ? "closed" : "no reader");
    const Site whole = NewSite();
    EXPECT_EQ(RunWithoutReader(whole, UploadEnv(body), body, output), 0);
    EXPECT_EQ(OnlyKeptCopy(whole), "kept though nobody reads the page");
    EXPECT_EQ(TempLeftovers(whole), std::vector<std::string>{});
    // The error page of a cut body, written to nobody.
    const Site failed = NewSite();
    EXPECT_EQ(RunWithoutReader(failed, UploadEnv(body), cut, output), 1);
    EXPECT_EQ(KeptCopies(failed), std::vector<std::string>{});
    EXPECT_EQ(TempLeftovers(failed), std::vector<std::string>{});
  }
}

class UnreadablePages : public ProgramTest {};

TEST_P(UnreadablePages, APageFileThatCannotBeReadEndsWithTheErrorPage) {
  // Windows refuses to open a folder as a file with access denied.
  const std::string accessError =
      program().IsWindows()
          ? TrappedErrorPage("main - call CGI_Main", 70, "Permission denied")
          : TrappedErrorPage("main - call CGI_Main", 75, "Path/File access error");
  // A folder in the form page's place.
  const Site form = Install();
  fs::create_directory(form.File("upload.htm"));
  EXPECT_EQ(program().Run(form, {"REQUEST_METHOD=GET"}, {}).out, accessError);
  // The success page is needed only after the kept copy is made, which stays.
  const Site success = Install();
  fs::create_directory(success.File("upload.html"));
  const std::string body = OneFileBody("b", "a.txt", "content");
  EXPECT_EQ(program().Run(success, UploadEnv(body), {body}).out, accessError);
  EXPECT_EQ(OnlyKeptCopy(success), "content");
  EXPECT_EQ(TempLeftovers(success), std::vector<std::string>{});
  if (program().IsWindows()) return;
  // A regular file by every test, whose every read fails: the reading process's own memory at
  // address 0.
  const Site unreadable = Install();
  fs::create_symlink("/proc/self/mem", unreadable.File("upload.htm"));
  EXPECT_EQ(program().Run(unreadable, {"REQUEST_METHOD=GET"}, {}).out,
            TrappedErrorPage("main - call CGI_Main", 57, "Device I/O error"));
}

PARCELGATE_FOR_EVERY_BUILD(UnreadablePages);

class InputFaults : public ProgramTest {};

TEST_P(InputFaults, StandardInputClosedPartWayEndsWithoutWaiting) {
  const std::string file = OneFileBody("b", "a.txt", std::string(50000, 'f'));
  const std::string field = "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhal";
  struct Case {
    std::string label;
    std::vector<std::string> env;
    std::string sent;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"in a file's content", MultipartEnv("b", file.size()), file.substr(0, 40000),
       ErrorPage("DecodeMultiPartFile",
                 "Multipart/form-data - the request body ended before the boundary marker that "
                 "ends the file")},
      {"in a plain field's value", MultipartEnv("b", 10000), field,
       ErrorPage("DecodeMultiPartField",
                 "Error in data - found the field name, but did not find the boundry marker to "
                 "mark the end of the field value<br>Remaining data was hal")},
      {"in a URL-encoded body",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
        "CONTENT_LENGTH=1000"},
       "a=1&b=2",
       FormResponse()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Site site = Install();
    const Result r = program().Run(site, c.env, {c.sent});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(KeptCopies(site), std::vector<std::string>{});
    EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
  }
}

PARCELGATE_FOR_EVERY_BUILD(InputFaults);

}  // namespace
}  // namespace harness
