// The resumable mode's data files: made, locked, written by position, flushed, joined and
// handed on under the kept copy's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/crash_point.h"
#include "platform/posix/internal.h"

namespace platform {
Handle CreateUploadFile(const std::string& path) {
  CrashPoint("open (create)");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw ErrnoFailure(errno, path);
  return fd;
}

std::optional<Handle> OpenUploadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) return fd;
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw ErrnoFailure(errno, path);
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

void StartWriteBack(Handle file, std::int64_t offset, std::int64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  sync_file_range(static_cast<int>(file), offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)file, (void)offset, (void)length;
#endif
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

std::string ReadAt(Handle file, std::int64_t offset, std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t part = pread(static_cast<int>(file), bytes.data() + got, n - got,
                               static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (part == 0) break;
    if (part < 0) {
      if (errno == EINTR) continue;
      throw ErrnoFailure(errno);
    }
    got += static_cast<std::size_t>(part);
  }
  bytes.resize(got);
  return bytes;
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
// flushed: for a file system without links. The copy is made under a fresh name and then placed
// exclusively; what it wrote is removed when it fails part way.
void CopyToNewFile(int data, const std::string& target, mode_t mode) {
  const std::string fresh = FreshName(target);
  CrashPoint("open (create)");
  const int out = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) throw ErrnoFailure(errno, fresh);
  bool closing = false;
  try {
    AppendFileContent(out, 0, data);
    Flush(out, fresh);
    closing = true;
    if (close(out) != 0) throw ErrnoFailure(errno, fresh);
    PlaceExclusively(fresh, target);
  } catch (const Failure&) {
    if (!closing) close(out);
    CrashPoint("unlink");
    unlink(fresh.c_str());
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

}  // namespace platform
