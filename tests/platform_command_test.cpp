// The platform's check command on the native build: real programs (sh, cat, env, ls, sleep)
// started through RunCommand, and the digest of whole files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cgi/request_state.h"
#include "platform/platform.h"
#include "tests/child.h"
#include "tests/harness.h"

namespace harness {
namespace {

using How = platform::CommandEnd::How;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const char* HowName(How how) {
  switch (how) {
    case How::Exited: return "Exited";
    case How::Signalled: return "Signalled";
    case How::TimedOut: return "TimedOut";
    case How::NotStarted: return "NotStarted";
  }
  return "?";
}

// A command under /bin/sh -c, with the PATH that a started command gets.
platform::CommandRun Shell(const std::string& script) {
  platform::CommandRun run;
  run.words = {"/bin/sh", "-c", script};
  run.environment = platform::CommandBaseEnvironment();
  return run;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Whether the process is gone: no longer there, or a zombie that only waits for its reaper.
bool Gone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Waits a little for a killed process to be gone, as the system takes a moment to end it.
bool GoneSoon(pid_t pid) {
  for (int i = 0; i < 500 && !Gone(pid); ++i) std::this_thread::sleep_for(milliseconds(10));
  return Gone(pid);
}

pid_t PidOn(const std::string& line) { return static_cast<pid_t>(std::stol(line)); }

std::string Hex(const std::string& bytes) {
  std::string hex;
  char digits[3];
  for (const unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  return hex;
}

// How a program ends, with what it wrote first, or why it did not start.
TEST(RunCommand, EndsAsTheProgramEnds) {
  const TempDir root;
  const std::string plain = (root.path() / "plain.txt").string();
  WriteFile(plain, "echo not executable\n");
  chmod(plain.c_str(), 0644);
  const std::string garbage = (root.path() / "garbage").string();
  WriteFile(garbage, std::string("\x7f\x01\x02\x03 no program here\n", 21));
  chmod(garbage.c_str(), 0755);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    How how;
    int code;
    std::string firstLine;  // of the output; of the reason when NotStarted
    std::string errors;
  };
  const std::vector<Case> cases = {
      {"exit 0", {"/bin/sh", "-c", "echo clean; exit 0"}, How::Exited, 0, "clean", ""},
      {"exit 1",
       {"/bin/sh", "-c", "echo 'stdin: Eicar-Signature FOUND'; echo more; exit 1"},
       How::Exited,
       1,
       "stdin: Eicar-Signature FOUND",
       ""},
      {"exit 2",
       {"/bin/sh", "-c", "echo 'cannot scan' >&2; exit 2"},
       How::Exited,
       2,
       "",
       "cannot scan\n"},
      {"arguments as words",
       {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "", "*", "$HOME", "'q'"},
       How::Exited,
       0,
       "a b||*|$HOME|'q'|",
       ""},
      {"a signal", {"/bin/sh", "-c", "echo before; kill -9 $$"}, How::Signalled, 9, "before", ""},
      {"a word found in the child's PATH", {"sh", "-c", "echo found"}, How::Exited, 0, "found", ""},
      {"a missing program",
       {"/nonexistent/scanner"},
       How::NotStarted,
       0,
       "No such file or directory",
       ""},
      {"a word on no PATH directory",
       {"parcelgate-no-such-scanner"},
       How::NotStarted,
       0,
       "No such file or directory",
       ""},
      {"a file that is not executable", {plain}, How::NotStarted, 0, "Permission denied", ""},
      {"a directory", {root.path().string()}, How::NotStarted, 0, "Permission denied", ""},
      // No shell is tried on a file that the system cannot execute.
      {"no program format", {garbage}, How::NotStarted, 0, "Exec format error", ""},
      {"no words", {}, How::NotStarted, 0, "No such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::CommandRun run;
    run.words = c.words;
    run.environment = platform::CommandBaseEnvironment();
    const platform::CommandEnd end = platform::RunCommand(run);
    EXPECT_EQ(HowName(end.how), std::string(HowName(c.how)));
    EXPECT_EQ(end.code, c.code);
    if (c.how == How::NotStarted) {
      EXPECT_EQ(end.reason, c.firstLine);
      EXPECT_EQ(end.output, "");
    } else {
      EXPECT_EQ(FirstLine(end.output), c.firstLine);
      EXPECT_EQ(end.errors, c.errors);
      EXPECT_EQ(end.reason, "");
    }
  }
}

// The child and the grandchild it left running in the background are both killed.
TEST(RunCommand, TheTimeoutKillsTheChildAndWhatItStarted) {
  platform::CommandRun run = Shell("sleep 100 & echo $!; exec sleep 100");
  run.timeout = milliseconds(500);
  const auto start = steady_clock::now();
  const platform::CommandEnd end = platform::RunCommand(run);
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(HowName(end.how), std::string("TimedOut"));
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(5000));
  ASSERT_FALSE(FirstLine(end.output).empty());
  EXPECT_TRUE(GoneSoon(PidOn(FirstLine(end.output))));
}

// A grandchild that keeps the pipes open does not hold the caller: the group is killed as soon as
// the child ends.
TEST(RunCommand, AGrandchildHoldingThePipesIsKilledWhenTheChildEnds) {
  platform::CommandRun run = Shell("sleep 100 & echo $!; echo done >&2; exit 3");
  run.timeout = milliseconds(20000);
  const auto start = steady_clock::now();
  const platform::CommandEnd end = platform::RunCommand(run);
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(HowName(end.how), std::string("Exited"));
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(end.errors, "done\n");
  ASSERT_FALSE(FirstLine(end.output).empty());
  EXPECT_TRUE(GoneSoon(PidOn(FirstLine(end.output))));
}

TEST(RunCommand, StandardInputIsTheFileFromItsFirstByteAndReadOnly) {
  const TempDir root;
  const std::string path = (root.path() / "upload.dat").string();
  WriteFile(path, "0123456789");
  // This process holds the file too, read part way.
  const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(lseek(held, 5, SEEK_SET), 5);
  platform::CommandRun run = Shell("cat; echo; echo x >&0 && echo wrote || echo refused");
  run.inputPath = path;
  const platform::CommandEnd end = platform::RunCommand(run);
  close(held);
  EXPECT_EQ(HowName(end.how), std::string("Exited"));
  EXPECT_EQ(end.output, "0123456789\nrefused\n");
  EXPECT_EQ(ReadFile(path), "0123456789");
}

TEST(RunCommand, NoInputPathIsAnEmptyInput) {
  const platform::CommandEnd end = platform::RunCommand(Shell("wc -c"));
  EXPECT_EQ(HowName(end.how), std::string("Exited"));
  EXPECT_EQ(end.output, "0\n");
}

TEST(RunCommand, AnInputThatCannotBeOpenedIsAFailure) {
  const TempDir root;
  platform::CommandRun run = Shell("cat");
  run.inputPath = (root.path() / "missing.dat").string();
  try {
    platform::RunCommand(run);
    ADD_FAILURE() << "ran without its input";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), failure::kFileNotFound);
  }
}

TEST(RunCommand, TheEnvironmentIsExactlyTheOnePassed) {
  const auto env = FindOnPath("env");
  ASSERT_TRUE(env);
  platform::CommandRun run;
  run.words = {env->string()};
  run.environment = {"ONE=1", "TWO=two words", "EMPTY="};
  platform::CommandEnd end = platform::RunCommand(run);
  EXPECT_EQ(end.output, "ONE=1\nTWO=two words\nEMPTY=\n");
  run.environment = {};
  end = platform::RunCommand(run);
  EXPECT_EQ(HowName(end.how), std::string("Exited"));
  EXPECT_EQ(end.output, "");
  // A bare word is looked for in the child's PATH, not in this process's.
  const std::string dir = env->parent_path().string();
  run.words = {"env"};
  run.environment = {"PATH=" + dir};
  end = platform::RunCommand(run);
  EXPECT_EQ(end.output, "PATH=" + dir + "\n");
  run.environment = {"PATH=/nonexistent"};
  end = platform::RunCommand(run);
  EXPECT_EQ(HowName(end.how), std::string("NotStarted"));
}

TEST(RunCommand, TheBaseEnvironmentIsThePathOfThisProcess) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(platform::CommandBaseEnvironment(),
            std::vector<std::string>{"PATH=" + std::string(path)});
}

// The rest of a long output is read and dropped, so that the child never blocks on a full pipe.
TEST(RunCommand, OutputPastTheLimitIsDroppedAndTheChildFinishes) {
  platform::CommandRun run = Shell(
      "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero | tr '\\0' e >&2; echo done >&2; "
      "exit 4");
  run.outputLimit = 100;
  run.timeout = milliseconds(20000);
  const platform::CommandEnd end = platform::RunCommand(run);
  EXPECT_EQ(HowName(end.how), std::string("Exited"));
  EXPECT_EQ(end.code, 4);
  EXPECT_EQ(end.output, std::string(100, '\0'));
  EXPECT_EQ(end.errors, std::string(100, 'e'));
  run.outputLimit = 0;
  const platform::CommandEnd none = platform::RunCommand(run);
  EXPECT_EQ(none.code, 4);
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.errors, "");
}

// The FastCGI responder holds a listening socket and a connection; a file without close-on-exec
// stands for anything else this process has open.
TEST(RunCommand, TheChildInheritsNoDescriptorButTheStandardOnes) {
  const int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  const int high = fcntl(file, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The shell's own descriptors, listed by a program it starts.
  const platform::CommandEnd end = platform::RunCommand(Shell("ls /proc/$$/fd"));
  close(file);
  close(high);
  close(listener);
  EXPECT_EQ(HowName(end.how), std::string("Exited"));
  EXPECT_EQ(end.output, "0\n1\n2\n");
}

// The program ignores SIGPIPE and holds the termination signals by mask; the child gets none of
// that.
TEST(RunCommand, TheChildHasTheSignalsOfAFreshProcess) {
  const auto previous = signal(SIGPIPE, SIG_IGN);
  const auto previousHup = signal(SIGHUP, SIG_IGN);
  sigset_t block, saved;
  sigemptyset(&block);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&block, s);
  sigprocmask(SIG_BLOCK, &block, &saved);
  // The started shell execs grep, which reads its own status: a grep that the shell forks would
  // read the shell's, and dash blocks every signal around its vfork until the child has exec'd,
  // so a grep quicker than its parent's return saw every signal blocked.
  const platform::CommandEnd status =
      platform::RunCommand(Shell("exec grep '^Sig[IB]' /proc/self/status"));
  const platform::CommandEnd piped = platform::RunCommand(Shell("kill -PIPE $$; echo survived"));
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  signal(SIGHUP, previousHup);
  signal(SIGPIPE, previous);
  // Lines "SigBlk:\t<hex>" and "SigIgn:\t<hex>", bit n - 1 for signal n. glibc's posix_spawn
  // leaves its own two real-time signals (32 and 33, for thread cancellation and set*id) ignored
  // in every child; a glibc program puts its handlers back where it uses them.
  const auto lines = status.output;
  ASSERT_EQ(lines.size(), 2 * 25u) << lines;
  EXPECT_EQ(lines.substr(0, 8), "SigBlk:\t");
  EXPECT_EQ(std::stoull(lines.substr(8, 16), nullptr, 16), 0u) << lines;
  EXPECT_EQ(lines.substr(25, 8), "SigIgn:\t");
  EXPECT_EQ(std::stoull(lines.substr(33, 16), nullptr, 16) & ~0x180000000ULL, 0u) << lines;
  EXPECT_EQ(HowName(piped.how), std::string("Signalled"));
  EXPECT_EQ(piped.code, SIGPIPE);
  EXPECT_EQ(piped.output, "");
}

// A termination signal that arrives while the program holds the termination is recorded by the
// program's own handler, and the wait for the command goes on.
TEST(RunCommand, TheTerminationHoldKeepsWorkingAroundTheWait) {
  const ChildResult result = RunInChild([] {
    platform::PrepareProcess();
    platform::HoldTermination();
    const platform::CommandEnd end =
        platform::RunCommand(Shell("kill -TERM $PPID; sleep 0.3; echo finished"));
    platform::Write(State.OutputHandle, std::string(HowName(end.how)) + " " + end.output +
                                            (platform::TerminationRequested() ? "held" : "lost"));
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Exited finished\nheld");
}

// A process that ignores SIGCHLD has its children reaped by the system, which keeps no status:
// the command's end cannot be known, and that is a failure rather than a made-up end.
TEST(RunCommand, AnExitStatusThatTheSystemDroppedIsAFailure) {
  const ChildResult result = RunInChild([] {
    signal(SIGCHLD, SIG_IGN);
    try {
      platform::RunCommand(Shell("exit 0"));
      platform::Write(State.OutputHandle, "ended");
    } catch (const Failure& f) {
      platform::Write(State.OutputHandle, std::to_string(f.number()) + " " + f.detail());
    }
  });
  EXPECT_EQ(result.out, "75 the command's exit status was lost: No child processes");
}

TEST(DigestOfFile, IsTheDigestOfTheWholeFile) {
  const TempDir root;
  const std::string empty = (root.path() / "empty").string();
  const std::string abc = (root.path() / "abc").string();
  WriteFile(empty, "");
  WriteFile(abc, "abc");
  using platform::HashKind;
  EXPECT_EQ(Hex(platform::DigestOfFile(HashKind::Sha256, empty)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(platform::DigestOfFile(HashKind::Sha256, abc)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(platform::DigestOfFile(HashKind::Sha1, abc)),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Three blocks and a part of one, against the system's own tool.
TEST(DigestOfFile, OfALargeFileIsTheOneSha256sumGives) {
  const auto tool = FindOnPath("sha256sum");
  ASSERT_TRUE(tool);
  const TempDir root;
  const std::string path = (root.path() / "large.bin").string();
  std::string content(3 * 1024 * 1024 + 12345, '\0');
  std::mt19937 generator(20270103);
  for (char& c : content) c = static_cast<char>(generator());
  WriteFile(path, content);
  const Result sum = RunProcess({tool->string(), path}, {}, Input{}, root.path());
  ASSERT_EQ(sum.status, 0) << sum.err;
  EXPECT_EQ(Hex(platform::DigestOfFile(platform::HashKind::Sha256, path)), sum.out.substr(0, 64));
}

TEST(DigestOfFile, AMissingFileIsAFailure) {
  const TempDir root;
  try {
    platform::DigestOfFile(platform::HashKind::Sha256, (root.path() / "missing").string());
    ADD_FAILURE() << "a digest of nothing";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), failure::kFileNotFound);
  }
}

}  // namespace
}  // namespace harness
