// The site's check command: a program started without a shell in a process group of its own, its
// standard input a file, its output taken through pipes, its time bounded, its group killed at
// its end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/crash_point.h"
#include "platform/posix/internal.h"

extern char** environ;

namespace platform {
namespace {
// A descriptor that is closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string SystemText(int error) { return std::generic_category().message(error); }

// The file that word names, as execvp finds it but in the child's own PATH: word itself when it
// holds a slash, otherwise the first executable regular file of that name in the directories of
// the PATH of environment (the system's default path when it has none; an empty directory is the
// current one). 0 when found; otherwise the error: EACCES when only files that cannot be
// executed have the name, ENOENT when none does. A bare word is never tried in the current
// directory on its own, as execve would.
int Resolve(const std::string& word, const std::vector<std::string>& environment,
            std::string& path) {
  if (word.empty()) return ENOENT;
  if (word.find('/') != std::string::npos) {
    path = word;
    return 0;
  }
  std::string search;
  const auto entry = std::find_if(environment.begin(), environment.end(), [](const std::string& e) {
    return e.compare(0, 5, "PATH=") == 0;
  });
  if (entry != environment.end()) {
    search = entry->substr(5);
  } else {
    search.resize(confstr(_CS_PATH, nullptr, 0));
    confstr(_CS_PATH, search.data(), search.size());
    if (!search.empty() && search.back() == '\0') search.pop_back();
  }
  bool denied = false;
  std::size_t start = 0;
  for (;;) {
    const auto colon = search.find(':', start);
    const std::string dir =
        search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + word;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        path = candidate;
        return 0;
      }
      denied = true;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return denied ? EACCES : ENOENT;
}

// Appends what fits of bytes into kept, which holds at most limit.
void Keep(std::string& kept, const char* bytes, std::size_t n, std::size_t limit) {
  if (kept.size() < limit) kept.append(bytes, std::min(n, limit - kept.size()));
}

enum class Got { Nothing, Some, End };

// One read of what the pipe holds now, without waiting: End at its end (or on an error, which
// ends it as well). One read at a time, so that a child that writes without pause cannot hold
// the caller past its deadline.
Got ReadSome(int fd, std::string& kept, std::size_t limit) {
  char block[65536];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n > 0) {
      Keep(kept, block, static_cast<std::size_t>(n), limit);
      return Got::Some;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Got::Nothing : Got::End;
  }
}

// The started child. Until it is reaped its number cannot be given to another process, so its
// group is killed before the reaping; a child left behind by a failure is killed and reaped when
// this goes.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!reaped_) {
      KillGroup();
      Reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Kills the child's process group: the child and all that it started and left in the group.
  void KillGroup() const { killpg(pid_, SIGKILL); }
  // Whether the child has ended, without reaping it: its end in info then.
  bool Ended(siginfo_t& info) {
    for (;;) {
      info = siginfo_t{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        return info.si_pid == pid_;
      }
      if (errno == EINTR) continue;
      // Only when this process ignores SIGCHLD: the system reaped the child and kept no status.
      // Its group is killed all the same, for what it left running.
      const int error = errno;
      KillGroup();
      reaped_ = true;
      throw Failure(failure::kPathFileAccessError,
                    std::string(failure::Description(failure::kPathFileAccessError)),
                    "the command's exit status was lost: " + SystemText(error));
    }
  }
  void Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// A descriptor that becomes readable when the child ends (Linux 5.3 on); -1 where the system has
// none, and the wait then looks at the child every few milliseconds.
int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  static_cast<void>(pid);
  return -1;
#endif
}

// The child's side, done by posix_spawn between its fork and its exec: its own process group,
// the signal mask and dispositions of a fresh process (the program ignores SIGPIPE and holds
// the termination signals by mask and by handler), the three standard descriptors and no other.
// The posix_spawn of glibc reports a failed exec as its own error.
class SpawnSetup {
 public:
  SpawnSetup(int input, int output, int errors) {
    posix_spawnattr_init(&attributes_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions_, errors, STDERR_FILENO);
    // Everything from 3 on, whether close-on-exec or not: the FastCGI responder's listening socket
    // and connection among them (glibc 2.34 on: close_range in the child).
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (const std::string& text : texts) list.push_back(const_cast<char*>(text.c_str()));
  list.push_back(nullptr);
  return list;
}

// A pipe whose read end, this process's, does not block and whose write end goes to the child.
void OpenPipe(Descriptor& readEnd, Descriptor& writeEnd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw ErrnoFailure(errno);
  readEnd.Reset(ends[0]);
  writeEnd.Reset(ends[1]);
  // O_NONBLOCK belongs to the open pipe end, so the child's end keeps blocking writes.
  fcntl(readEnd.get(), F_SETFL, fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
}

int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}
}  // namespace

CommandEnd RunCommand(const CommandRun& run) {
  CommandEnd end;
  std::string program;
  if (const int error =
          Resolve(run.words.empty() ? std::string() : run.words[0], run.environment, program)) {
    end.reason = SystemText(error);
    return end;
  }
  // Opened afresh, so that the child reads from the first byte whatever else holds the file.
  Descriptor input(
      open(run.inputPath.empty() ? "/dev/null" : run.inputPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.open()) throw ErrnoFailure(errno, run.inputPath);
  Descriptor output, outputEnd, errors, errorsEnd;
  OpenPipe(output, outputEnd);
  OpenPipe(errors, errorsEnd);

  pid_t pid = 0;
  {
    const SpawnSetup setup(input.get(), outputEnd.get(), errorsEnd.get());
    std::vector<char*> argv = CStrings(run.words);
    std::vector<char*> envp = CStrings(run.environment);
    CrashPoint("posix_spawn");
    if (const int error = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                      argv.data(), envp.data())) {
      end.reason = SystemText(error);
      return end;
    }
  }
  Child child(pid);
  input.Close();
  outputEnd.Close();
  errorsEnd.Close();
  const Descriptor ending(OpenProcessDescriptor(pid));
  // A stop here leaves the child running on by itself, as a kill of this process would.
  CrashPoint("waiting for the command");

  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  bool ended = false;
  for (;;) {
    if (!ended) {
      siginfo_t info;
      if (child.Ended(info)) {
        // Whatever it started goes with it, so that the pipes reach their end.
        child.KillGroup();
        child.Reap();
        ended = true;
        const bool exited = info.si_code == CLD_EXITED;
        end.how = exited ? CommandEnd::How::Exited : CommandEnd::How::Signalled;
        end.code = info.si_status;
      }
    }
    if (ended && !output.open() && !errors.open()) break;
    const int left = MillisecondsUntil(deadline);
    if (left == 0) break;
    pollfd waits[3];
    nfds_t count = 0;
    for (const Descriptor* pipe : {&output, &errors}) {
      if (pipe->open()) waits[count++] = pollfd{pipe->get(), POLLIN, 0};
    }
    if (!ended && ending.open()) waits[count++] = pollfd{ending.get(), POLLIN, 0};
    const int wait = !ended && !ending.open() ? std::min(left, 10) : left;
    if (poll(waits, count, wait) < 0) {
      if (errno == EINTR) continue;
      throw ErrnoFailure(errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (waits[i].revents == 0 || waits[i].fd == ending.get()) continue;
      const bool isOutput = waits[i].fd == output.get();
      Descriptor& pipe = isOutput ? output : errors;
      if (ReadSome(pipe.get(), isOutput ? end.output : end.errors, run.outputLimit) == Got::End) {
        pipe.Close();
      }
    }
  }
  if (!ended) {
    child.KillGroup();
    child.Reap();
    end.how = CommandEnd::How::TimedOut;
    end.code = 0;
    // What the group wrote before it was killed; bounded, in case a process that left the group
    // still holds a pipe and writes on.
    for (Descriptor* pipe : {&output, &errors}) {
      for (int reads = 0; pipe->open() && reads < 16; ++reads) {
        if (ReadSome(pipe->get(), pipe == &output ? end.output : end.errors, run.outputLimit) !=
            Got::Some) {
          break;
        }
      }
    }
  }
  CrashPoint("acting on the command's end");
  return end;
}

std::vector<std::string> CommandBaseEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::string_view(*entry).substr(0, 5) == "PATH=") {
      entries.emplace_back(*entry);
      break;
    }
  }
  return entries;
}

}  // namespace platform
