// Files by name: existence, reading, exclusive creation, atomic and durable writes, the kept
// copy's link or copy, deletion and folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crash_point.h"
#include "platform/posix/internal.h"

namespace platform {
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

mode_t NewFileMode() {
  // The umask can only be read by setting it; it is put back at once, and the one thread creates
  // no file in between.
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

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

void PlaceExclusively(const std::string& fresh, const std::string& target) {
  CrashPoint("link");
  if (link(fresh.c_str(), target.c_str()) == 0) {
    RemoveQuietly(fresh);
    return;
  }
  if (errno == EEXIST) throw ErrnoFailure(errno, target);
  SignalBlock block;
  CrashPoint("rename");
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    throw ErrnoFailure(errno, target);
  }
  UnregisterForRemoval(fresh);
}

void ReadBlocks(int fd, const std::string& path, std::size_t blockSize,
                const std::function<bool(std::string_view)>& take) {
  std::vector<char> block(blockSize);
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      throw ErrnoFailure(error, path);
    }
    if (!take(std::string_view(block.data(), static_cast<std::size_t>(n)))) break;
  }
  close(fd);
}

namespace {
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

// Reads fd to its end, or to one byte past limit; closes it.
std::string ReadToEnd(int fd, const std::string& path, std::int64_t limit) {
  std::string content;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= limit) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  ReadBlocks(fd, path, 65536, [&](std::string_view block) {
    content.append(block);
    return static_cast<std::int64_t>(content.size()) <= limit;
  });
  return content;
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

std::string ReadWholeFile(const std::string& path) {
  return ReadToEnd(OpenForReading(path), path, INT64_MAX);
}

std::optional<FoundFile> ReadFoundFile(const std::string& path, std::int64_t maxBytes) {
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
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return FoundFile{false, {}};
  }
  return FoundFile{true, ReadToEnd(fd, path, maxBytes)};
}

void WriteFileAtomically(const std::string& path, std::string_view content) {
  WriteByRename(path, FreshName(path), content, 0666, 0, false);
}

void CopyFileExclusive(const std::string& source, const std::string& target) {
  if (LinkOwnFile(source, target)) return;
  const int in = OpenForReading(source);
  const std::string fresh = FreshName(target);
  int out = -1;
  bool created = false;
  try {
    out = CreateExclusive(fresh, 0666, 0);
    created = true;
    AppendFileContent(out, 0, in);
    const int closed = close(out);
    out = -1;
    if (closed != 0) throw ErrnoFailure(errno, fresh);
    PlaceExclusively(fresh, target);
  } catch (const Failure&) {
    close(in);
    if (out >= 0) close(out);
    if (created) RemoveQuietly(fresh);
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

bool DeleteFileIfPresent(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw ErrnoFailure(errno, path);
  }
  SignalBlock block;
  CrashPoint("unlink");
  if (unlink(path.c_str()) != 0) {
    // Another request removed it since the look.
    if (errno == ENOENT) return false;
    throw ErrnoFailure(errno, path);
  }
  UnregisterForRemoval(path);
  return true;
}

void WriteFileDurably(const std::string& path, const std::string& through,
                      std::string_view content) {
  RemoveQuietly(through);
  WriteByRename(path, through, content, 0600, O_NOFOLLOW, true);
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

std::optional<FileVersion> VersionOfFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  constexpr std::int64_t kNanoseconds = 1000000000;
  return FileVersion{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanoseconds +
                         static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<std::int64_t> ModificationTime(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) return static_cast<std::int64_t>(st.st_mtime);
  if (errno == ENOENT) return std::nullopt;
  throw ErrnoFailure(errno, path);
}

}  // namespace platform
