// The process and what it was started with: environment, path, arguments, temporary folder,
// the companion it starts, its clock and its end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/posix/internal.h"

extern char** environ;

namespace platform {
std::string EnvironmentEntry(int position) {
  // Counted once per environment block, so that reading every entry stays linear.
  static char** counted = nullptr;
  static int count = 0;
  if (environ != counted) {
    counted = environ;
    count = 0;
    while (environ && environ[count]) ++count;
  }
  if (position < 1 || position > count) return {};
  return environ[position - 1];
}

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

// The kernel's link to the running executable: its full path, whatever name it was started by.
const std::string& ExecutablePath() {
  static const std::string path = [] {
    std::string buffer(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }();
  return path;
}

std::string PageFileBaseName(std::string_view baseName) { return std::string(baseName); }

std::string CommandLineArguments() {
  std::string args;
  try {
    args = ReadWholeFile("/proc/self/cmdline");
  } catch (const Failure&) {
    return {};
  }
  if (!args.empty() && args.back() == '\0') args.pop_back();
  const auto first = args.find('\0');
  if (first == std::string::npos) return {};
  args.erase(0, first + 1);
  std::replace(args.begin(), args.end(), '\0', ' ');
  return args;
}

std::string TempDirectoryFor(std::string_view) {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && tmpdir[0] == '/') {
    std::string dir = tmpdir;
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  return "/tmp";
}

void StartCompanion(const std::string& scriptPath, const std::string& name,
                    const std::string& key) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  for (int s : {SIGPIPE, SIGTERM, SIGHUP, SIGINT}) sigaddset(&reset, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &reset);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(scriptPath.c_str()), const_cast<char*>(name.c_str()),
                          const_cast<char*>(key.c_str()), nullptr};
  // A companion of the FastCGI responder gets no listener to accept the server's connections on.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (StandardInputIsListener()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  pid_t child = 0;
  const int error =
      posix_spawn(&child, scriptPath.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw ErrnoFailure(error, scriptPath);
}

void EndProcess(int status) { _exit(status); }

std::int64_t UnixTime() {
  // Not time(), which reads the coarse clock: for some milliseconds after a second begins it
  // still gives the second before, and an expiry announced for that second would not have passed.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

}  // namespace platform
