// The platform layer on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <nettle/base64.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/crash_point.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {
namespace {

// Whether the directory that would hold path exists.
bool ParentExists(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return true;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The failure for a system error met on path.
Failure ErrnoFailure(int error, const std::string& path = {}) {
  switch (error) {
    case ENOENT:
      return Failure(!path.empty() && !ParentExists(path) ? failure::kPathNotFound
                                                          : failure::kFileNotFound);
    case ENOTDIR: return Failure(failure::kPathNotFound);
    case EEXIST: return Failure(failure::kFileAlreadyExists);
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return Failure(failure::kDiskFull);
    case EACCES:
    case EPERM:
    case EROFS: return Failure(failure::kPermissionDenied);
    case ENAMETOOLONG: return Failure(failure::kBadFileName);
    case EIO: return Failure(failure::kDeviceIoError);
    case ENOMEM: return Failure(failure::kOutOfMemory);
    case EBADF: return Failure(failure::kBadFileName);
    default: return Failure(failure::kPathFileAccessError);
  }
}

// Signals that end the process are held off while the registers change, so the handler always
// sees a consistent list.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  // The mask from before the block, under which the signals reach their handler.
  const sigset_t& Saved() const { return saved_; }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t saved_;
};

// Paths kept as C strings, ready for unlink in a signal handler.
std::vector<char*>& RemovalRegister() {
  static std::vector<char*> paths;
  return paths;
}

void UnlinkRegistered() {
  for (char* path : RemovalRegister()) {
    CrashPoint("unlink");
    unlink(path);
  }
}

// A signal that arrives while the termination is held; the handler only records it.
volatile sig_atomic_t terminationHeld = 0;
volatile sig_atomic_t heldSignal = 0;

void OnTermination(int signal) {
  if (terminationHeld) {
    heldSignal = signal;
    return;
  }
  UnlinkRegistered();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

// Writes all the bytes to fd; a failure of the system is raised as a failure on path.
void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    CrashPoint("write");
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoFailure(errno, path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int OpenForReading(const std::string& path) {
  if (path.empty()) throw Failure(failure::kBadFileName);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ErrnoFailure(errno, path);
  return fd;
}

// The path is left on disk and in the register for the caller to settle.
int CreateExclusive(const std::string& path, mode_t mode, int extraFlags) {
  SignalBlock block;
  CrashPoint("open (create)");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | extraFlags, mode);
  if (fd < 0) throw ErrnoFailure(errno, path);
  RemovalRegister().push_back(strdup(path.c_str()));
  return fd;
}

void RemoveQuietly(const std::string& path) {
  SignalBlock block;
  CrashPoint("unlink");
  unlink(path.c_str());
  UnregisterForRemoval(path);
}

bool Registered(const std::string& path) {
  const auto& paths = RemovalRegister();
  return std::any_of(paths.begin(), paths.end(), [&](const char* p) { return path == p; });
}

// The group that a file created at path would get: the directory's when the directory is
// set-group-ID, the process's otherwise. False when the directory cannot be examined.
bool GroupOfNewFile(const std::string& path, gid_t& group) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return false;
  group = (st.st_mode & S_ISGID) ? st.st_gid : getegid();
  return true;
}

// The mode of a file that this process creates with 0666.
mode_t NewFileMode() {
  // The umask can only be read by setting it; it is put back at once, and the one thread creates
  // no file in between.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// A temporary file of this process becomes the kept copy under a second name, with no byte
// copied, when it is owned as a created copy would be and both names are on one file system.
// The inode gets the mode a created copy has. False when a real copy has to be made.
bool LinkOwnFile(const std::string& source, const std::string& target) {
  if (!Registered(source)) return false;
  struct stat st {};
  gid_t group = 0;
  if (lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != geteuid() || !GroupOfNewFile(target, group) || st.st_gid != group) {
    return false;
  }
  const mode_t mode = NewFileMode();
  SignalBlock block;
  CrashPoint("link");
  if (link(source.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) throw ErrnoFailure(errno, target);
    // Any other refusal (another file system, one without hard links, a link limit) is no
    // failure of the copy: the real copy does the job.
    return false;
  }
  CrashPoint("chmod");
  if (chmod(target.c_str(), mode) != 0) {
    const int error = errno;
    CrashPoint("unlink");
    unlink(target.c_str());
    throw ErrnoFailure(error, target);
  }
  return true;
}

}  // namespace

void PrepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnTermination;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&action.sa_mask, s);
  for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaction(s, &action, nullptr);
}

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

Handle StandardInput() { return STDIN_FILENO; }
Handle StandardOutput() { return STDOUT_FILENO; }
Handle StandardError() { return STDERR_FILENO; }

unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }

std::size_t Read(Handle input, char* buffer, std::size_t n) {
  for (;;) {
    // After a held termination signal only the bytes that have already arrived are taken.
    if (heldSignal != 0) {
      pollfd p{static_cast<int>(input), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return 0;
    }
    const ssize_t got = read(static_cast<int>(input), buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

namespace {
// Waits until input brings something, at most timeout: false when nothing came in time or a held
// termination signal has arrived. The signals are blocked but while the wait lasts, so that one
// arriving just before it still ends it.
bool WaitForInput(int input, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const SignalBlock block;
  pollfd p{input, POLLIN, 0};
  while (heldSignal == 0) {
    const auto left = std::max(std::chrono::nanoseconds::zero(),
                               std::chrono::nanoseconds(end - std::chrono::steady_clock::now()));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((left - seconds).count())};
    const int ready = ppoll(&p, 1, &wait, &block.Saved());
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
  return false;
}
}  // namespace

std::size_t ReadWithin(Handle input, char* buffer, std::size_t n,
                       std::chrono::milliseconds timeout) {
  return WaitForInput(static_cast<int>(input), timeout) ? Read(input, buffer, n) : 0;
}

void WidenInputPipe(Handle input, std::size_t bytes) {
#if defined(F_SETPIPE_SZ)
  const int fd = static_cast<int>(input);
  const int now = fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && static_cast<std::size_t>(now) < bytes) {
    fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
  }
#else
  static_cast<void>(input);
  static_cast<void>(bytes);
#endif
}

void Write(Handle output, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(static_cast<int>(output), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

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

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT && ParentExists(path)) return false;
  throw ErrnoFailure(errno == ENOENT ? ENOTDIR : errno, path);
}

std::int64_t FreeSpace(const std::string& directory) {
  struct statvfs fs {};
  if (statvfs(directory.c_str(), &fs) != 0) throw ErrnoFailure(errno, directory);
  const unsigned long long bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  return static_cast<std::int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

void CreateDirectory(const std::string& path) {
  CrashPoint("mkdir");
  if (mkdir(path.c_str(), 0777) != 0) throw ErrnoFailure(errno, path);
}

Handle CreateSystemFile(const std::string& path) { return CreateExclusive(path, 0600, O_NOFOLLOW); }

void WriteFile(Handle file, std::string_view bytes) { WriteAll(static_cast<int>(file), bytes, {}); }

void CloseSystemFile(Handle file) {
  // Linux releases the descriptor even when close reports EINTR, so a second close could hit a
  // file opened meanwhile: an interrupted close counts as done.
  if (close(static_cast<int>(file)) != 0 && errno != EINTR) throw ErrnoFailure(errno);
}

namespace {
// Reads fd to its end, or to one byte past limit; closes it.
std::string ReadToEnd(int fd, const std::string& path, std::int64_t limit) {
  std::string content;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= limit) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char block[65536];
  while (static_cast<std::int64_t>(content.size()) <= limit) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      throw ErrnoFailure(error, path);
    }
    content.append(block, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}
}  // namespace

std::string ReadWholeFile(const std::string& path) {
  return ReadToEnd(OpenForReading(path), path, INT64_MAX);
}

std::optional<std::string> ReadFileIfFound(const std::string& path, std::int64_t maxBytes) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    // A broken link is there: it is no missing file.
    if ((error == ENOENT || error == ENOTDIR) && lstat(path.c_str(), &st) != 0) return {};
    throw ErrnoFailure(error, path);
  }
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string content;
  if (regular && st.st_size <= maxBytes) {
    content = ReadToEnd(fd, path, maxBytes);
  } else {
    close(fd);
  }
  if (!regular || static_cast<std::int64_t>(content.size()) > maxBytes || st.st_size > maxBytes) {
    throw Failure(
        failure::kPathFileAccessError,
        std::string(failure::Description(failure::kPathFileAccessError)),
        regular ? "longer than " + std::to_string(maxBytes) + " bytes" : "not a regular file");
  }
  return content;
}

namespace {
void FlushDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw ErrnoFailure(errno, dir);
  CrashPoint("fsync (directory)");
  const int synced = fsync(fd);
  const int error = errno;
  close(fd);
  if (synced != 0) throw ErrnoFailure(error, dir);
}

void Flush(int fd, const std::string& path) {
  CrashPoint("fsync");
  if (fsync(fd) != 0) throw ErrnoFailure(errno, path);
}

// The content goes to a fresh name and is renamed over path, so that readers see the old file or
// the new one whole. Durable: both the file and the rename are on disk when the call returns.
void WriteByRename(const std::string& path, const std::string& fresh, std::string_view content,
                   mode_t mode, int extraFlags, bool durable) {
  int fd = CreateExclusive(fresh, mode, extraFlags);
  try {
    WriteAll(fd, content, fresh);
    if (durable) Flush(fd, fresh);
    const int closed = close(fd);
    fd = -1;
    if (closed != 0) throw ErrnoFailure(errno, fresh);
    CrashPoint("rename");
    if (rename(fresh.c_str(), path.c_str()) != 0) throw ErrnoFailure(errno, path);
    UnregisterForRemoval(fresh);
  } catch (const Failure&) {
    if (fd >= 0) close(fd);
    RemoveQuietly(fresh);
    throw;
  }
  if (durable) FlushDirectoryOf(path);
}
}  // namespace

void WriteFileAtomically(const std::string& path, std::string_view content) {
  WriteByRename(path, FreshName(path), content, 0666, 0, false);
}

void CopyFileExclusive(const std::string& source, const std::string& target) {
  if (LinkOwnFile(source, target)) return;
  const int in = OpenForReading(source);
  int out = -1;
  bool created = false;
  try {
    out = CreateExclusive(target, 0666, 0);
    created = true;
    AppendFileContent(out, 0, in);
    const int closed = close(out);
    out = -1;
    if (closed != 0) throw ErrnoFailure(errno, target);
    UnregisterForRemoval(target);
  } catch (const Failure&) {
    close(in);
    if (out >= 0) close(out);
    // Only a copy begun here is removed: a name that existed belongs to another request.
    if (created) RemoveQuietly(target);
    throw;
  }
  close(in);
}

void DeleteFile(const std::string& path) {
  SignalBlock block;
  CrashPoint("unlink");
  if (unlink(path.c_str()) != 0) throw ErrnoFailure(errno, path);
  UnregisterForRemoval(path);
}

void UnregisterForRemoval(const std::string& path) {
  SignalBlock block;
  auto& paths = RemovalRegister();
  const auto at =
      std::find_if(paths.begin(), paths.end(), [&](const char* p) { return path == p; });
  if (at == paths.end()) return;
  char* p = *at;
  paths.erase(at);
  std::free(p);
}

void RemoveRegisteredFiles() {
  SignalBlock block;
  UnlinkRegistered();
  for (char* p : RemovalRegister()) std::free(p);
  RemovalRegister().clear();
}

double RandomFraction() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::mt19937_64 generator(static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
                            static_cast<std::uint64_t>(now.tv_nsec));
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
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

bool StandardInputIsListener() {
  // Asked of a socket only, so that a CGI request makes no network call at all.
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

Handle AcceptConnection(Handle listener) {
  for (;;) {
    const int connection = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return connection;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A listener that its manager left non-blocking is waited on instead.
      pollfd p{static_cast<int>(listener), POLLIN, 0};
      poll(&p, 1, -1);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      throw ErrnoFailure(errno);
    }
  }
}

void CloseConnection(Handle, Handle connection) { close(static_cast<int>(connection)); }

std::string SecureRandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = getrandom(bytes.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ErrnoFailure(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

struct Hash::State {
  HashKind kind;
  sha1_ctx sha1;
  sha256_ctx sha256;
};

Hash::Hash(HashKind kind) : state_(std::make_unique<State>()) {
  state_->kind = kind;
  if (kind == HashKind::Sha1) {
    sha1_init(&state_->sha1);
  } else {
    sha256_init(&state_->sha256);
  }
}

Hash::~Hash() = default;

void Hash::Add(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (state_->kind == HashKind::Sha1) {
    sha1_update(&state_->sha1, bytes.size(), data);
  } else {
    sha256_update(&state_->sha256, bytes.size(), data);
  }
}

std::string Hash::Finish() {
  const bool sha1 = state_->kind == HashKind::Sha1;
  std::string digest(sha1 ? SHA1_DIGEST_SIZE : SHA256_DIGEST_SIZE, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(digest.data());
  if (sha1) {
    sha1_digest(&state_->sha1, digest.size(), out);
  } else {
    sha256_digest(&state_->sha256, digest.size(), out);
  }
  return digest;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (!IsPaddedBase64(text)) return std::nullopt;
  std::string bytes(BASE64_DECODE_LENGTH(text.size()), '\0');
  base64_decode_ctx context;
  base64_decode_init(&context);
  std::size_t length = bytes.size();
  if (!base64_decode_update(&context, &length, reinterpret_cast<std::uint8_t*>(bytes.data()),
                            text.size(), text.data()) ||
      !base64_decode_final(&context)) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::int64_t UnixTime() {
  // Not time(), which reads the coarse clock: for some milliseconds after a second begins it
  // still gives the second before, and an expiry announced for that second would not have passed.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

Handle CreateUploadFile(const std::string& path) {
  CrashPoint("open (create)");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ErrnoFailure(errno, path);
  return fd;
}

Handle OpenUploadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw ErrnoFailure(errno, path);
  return fd;
}

void CloseUploadFile(Handle file) { close(static_cast<int>(file)); }

bool TryLockFile(Handle file) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // An open file description lock: closing another descriptor of the same file (as a copy from
  // it does) would drop a classic record lock of the whole process.
#ifdef F_OFD_SETLK
  const int command = F_OFD_SETLK;
#else
  const int command = F_SETLK;
#endif
  if (fcntl(static_cast<int>(file), command, &lock) == 0) return true;
  if (errno == EACCES || errno == EAGAIN) return false;
  throw ErrnoFailure(errno);
}

void WriteAt(Handle file, std::int64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    CrashPoint("pwrite");
    const ssize_t n = pwrite(static_cast<int>(file), bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoFailure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
}

void TruncateFile(Handle file, std::int64_t size) {
  CrashPoint("ftruncate");
  if (ftruncate(static_cast<int>(file), size) != 0) throw ErrnoFailure(errno);
}

std::int64_t SizeOfFile(Handle file) {
  struct stat st {};
  if (fstat(static_cast<int>(file), &st) != 0) throw ErrnoFailure(errno);
  return st.st_size;
}

void FlushFile(Handle file) {
  CrashPoint("fdatasync");
  if (fdatasync(static_cast<int>(file)) != 0) throw ErrnoFailure(errno);
}

void AppendFileContent(Handle file, std::int64_t at, Handle source) {
  const int in = static_cast<int>(source);
  const int out = static_cast<int>(file);
  loff_t from = 0;
  loff_t to = at;
  for (;;) {
    CrashPoint("copy_file_range");
    const ssize_t n = copy_file_range(in, &from, out, &to, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    // Refusals of the call itself rather than of the copy: across file systems before Linux 5.3
    // (EXDEV), no such call or a filter that blocks it (ENOSYS), a file system that cannot
    // (EINVAL, EOPNOTSUPP). Those copy through pread and pwrite instead.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      throw ErrnoFailure(errno);
    }
    break;
  }
  std::vector<char> block(256 * 1024);
  for (;;) {
    const ssize_t n = pread(in, block.data(), block.size(), from);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoFailure(errno);
    }
    WriteAt(file, to, {block.data(), static_cast<std::size_t>(n)});
    from += n;
    to += n;
  }
}

void WriteFileDurably(const std::string& path, const std::string& through,
                      std::string_view content) {
  RemoveQuietly(through);
  WriteByRename(path, through, content, 0600, O_NOFOLLOW, true);
}

namespace {
Failure NotTheHeldFile() {
  return Failure(failure::kPathFileAccessError, "the upload's data file is not the one held");
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the entry at path, not followed if it is a link, is the file described by held.
bool IsFileAt(const std::string& path, const struct stat& held) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && SameFile(st, held);
}

// A new file at target with the content of the open file data, read by position from its start,
// flushed: for a file system without links. What it wrote is removed when it fails part way.
void CopyToNewFile(int data, const std::string& target, mode_t mode) {
  CrashPoint("open (create)");
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) throw ErrnoFailure(errno, target);
  bool closing = false;
  try {
    AppendFileContent(out, 0, data);
    Flush(out, target);
    closing = true;
    if (close(out) != 0) throw ErrnoFailure(errno, target);
  } catch (const Failure&) {
    if (!closing) close(out);
    CrashPoint("unlink");
    unlink(target.c_str());
    throw;
  }
}
}  // namespace

void KeepUploadFile(Handle data, const std::string& source, const std::string& target) {
  const int fd = static_cast<int>(data);
  struct stat held {};
  if (fstat(fd, &held) != 0) throw ErrnoFailure(errno);
  struct stat named {};
  if (lstat(source.c_str(), &named) != 0) throw ErrnoFailure(errno, source);
  if (!S_ISREG(named.st_mode) || !SameFile(named, held)) throw NotTheHeldFile();
  const mode_t mode = NewFileMode();
  CrashPoint("fchmod");
  if (fchmod(fd, mode) != 0) throw ErrnoFailure(errno, source);
  CrashPoint("link");
  const int error = link(source.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (error == 0 && !IsFileAt(target, held)) {
    // The name source was given to another file since it was examined: the link is undone.
    CrashPoint("unlink");
    unlink(target.c_str());
    throw NotTheHeldFile();
  }
  if (error == 0 || (error == EEXIST && IsFileAt(target, held))) {
    Flush(fd, target);
  } else if (error == EEXIST || error == ENOENT || error == ENOTDIR) {
    throw ErrnoFailure(error, target);
  } else {
    CopyToNewFile(fd, target, mode);
  }
  CrashPoint("unlink");
  if (unlink(source.c_str()) != 0 && errno != ENOENT) throw ErrnoFailure(errno, source);
  FlushDirectoryOf(target);
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  DIR* stream = opendir(dir.c_str());
  if (!stream) throw ErrnoFailure(errno, dir);
  std::vector<std::string> names;
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(stream);
  return names;
}

std::optional<std::int64_t> ModificationTime(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_mtime);
  if (errno == ENOENT) return std::nullopt;
  throw ErrnoFailure(errno, path);
}

void HoldTermination() { terminationHeld = 1; }

bool TerminationRequested() { return heldSignal != 0; }

void ReleaseTermination() {
  terminationHeld = 0;
  if (heldSignal != 0) OnTermination(heldSignal);
}

}  // namespace platform
