// Files by name: existence, reading, exclusive creation, atomic and durable writes, the kept
// copy, deletion and folders.
#include <algorithm>

#include "platform/crash_point.h"
#include "platform/windows/internal.h"

namespace platform {
// Reads, creates, replaces, copies and deletes files by name. System errors are mostly thrown as a
// Failure, while several lookups report a missing file through their return value. New files start
// in CreateExclusive, which also enters them in the removal register; the entry stays until the
// file has been moved into place, filled as a copy or deleted. Atomic and durable writes share
// WriteByRename, and whole-file reads end in ReadToEnd, which takes over the handle and closes it.
void WriteAll(HANDLE file, std::string_view bytes, bool fileSystem) {
  while (!bytes.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kBlock));
    DWORD written = 0;
    if (fileSystem) CrashPoint("WriteFile");
    if (!::WriteFile(file, bytes.data(), part, &written, nullptr)) throw LastFailure();
    // A successful write of nothing would repeat this loop forever, so it counts as a device
    // error.
    if (written == 0) throw Failure(failure::kDeviceIoError);
    // Advances by what was written, not by what was asked, so a partial write resumes at the right
    // byte.
    bytes.remove_prefix(written);
  }
}

HANDLE OpenForReading(const std::string& path) {
  if (path.empty()) throw Failure(failure::kBadFileName);
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw LastFailure();
  return file;
}

HANDLE CreateExclusive(const std::string& path) {
  // Held over both the creation and the registration, so that the console control handler cannot
  // run between them and miss the file.
  Locked lock;
  CrashPoint("CreateFile (new)");
  // CREATE_NEW fails on an existing name, so only a file made here is ever registered.
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw LastFailure();
  RemovalRegister().push_back(path);
  return file;
}

void RemoveQuietly(const std::string& path) {
  Locked lock;
  CrashPoint("DeleteFile");
  // The result is ignored: callers are clearing up, often with an earlier failure to report, and
  // the entry is dropped even if the file stays.
  DeleteFileA(path.c_str());
  UnregisterForRemoval(path);
}

std::int64_t SecondsSince1970(const FILETIME& time) {
  // The two halves form one 64-bit count. For example, 116444736010000000 ticks lie 10000000 past
  // the 1970 offset and give 1. The subtraction is unsigned, so it holds for times from 1970 on.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // FILETIME counts 100 ns from 1601-01-01.
  return static_cast<std::int64_t>((ticks - 116444736000000000ULL) / 10000000ULL);
}

namespace {
// Reads file to its end, or to one byte past limit; closes it.
std::string ReadToEnd(HANDLE file, std::int64_t limit) {
  std::string content;
  LARGE_INTEGER size{};
  // The size only saves reallocations; if it is unknown or above the limit, reading goes on
  // without the reservation.
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= limit) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  // One block serves all calls, sparing a 1 MiB allocation each time; calls must therefore not
  // overlap.
  static std::vector<char> block(kBlock);
  // Tested before each read of up to 1 MiB, so a file over the limit comes back longer than the
  // limit, by up to a block: with a limit of 10, a 3 MiB file yields 1048576 bytes. The caller can
  // tell from the length that the file was too large.
  while (static_cast<std::int64_t>(content.size()) <= limit) {
    DWORD got = 0;
    if (!ReadFile(file, block.data(), kBlock, &got, nullptr)) {
      // Saved first, because CloseHandle may change the last error.
      const DWORD error = GetLastError();
      CloseHandle(file);
      throw ErrorFailure(error);
    }
    if (got == 0) break;
    content.append(block.data(), got);
  }
  CloseHandle(file);
  return content;
}

// The content goes to a fresh name and is moved over path, so that readers see the old file or
// the new one whole. Durable: the file is flushed and the move written through (on disk when the
// call returns, as a directory flush would make it on POSIX).
void WriteByRename(const std::string& path, const std::string& fresh, std::string_view content,
                   bool durable) {
  // Outside the try: if the creation fails, the name may belong to someone else's file and must
  // not be removed.
  const HANDLE file = CreateExclusive(fresh);
  try {
    WriteAll(file, content, true);
    if (durable) {
      CrashPoint("FlushFileBuffers");
      // Flushed before the move, so that the final name cannot reach the disk ahead of its
      // content.
      if (!FlushFileBuffers(file)) throw LastFailure();
    }
  } catch (const Failure&) {
    CloseHandle(file);
    RemoveQuietly(fresh);
    throw;
  }
  const bool closed = CloseHandle(file);
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
  CrashPoint("MoveFileEx");
  // A failed close skips the move, leaving the old file in place.
  if (!closed || !MoveFileExA(fresh.c_str(), path.c_str(), flags)) {
    // Taken before RemoveQuietly, whose own calls would overwrite the last error.
    const Failure failed = LastFailure();
    RemoveQuietly(fresh);
    throw failed;
  }
  // The fresh name is gone after the move; a stale entry could later delete an unrelated file of
  // that name.
  UnregisterForRemoval(fresh);
}
}  // namespace

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool EntryExists(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  // Only a missing last component means false; a missing parent folder is a different error and is
  // thrown.
  if (error == ERROR_FILE_NOT_FOUND) return false;
  throw ErrorFailure(error);
}

std::int64_t FreeSpace(const std::string& directory) {
  ULARGE_INTEGER available{};
  // A share (\\server\share) is only taken with a trailing separator; any folder takes one.
  std::string folder = directory;
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  if (!GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr)) throw LastFailure();
  // Capped so that a huge unsigned count cannot turn negative.
  return static_cast<std::int64_t>(std::min<ULONGLONG>(available.QuadPart, INT64_MAX));
}

void CreateDirectory(const std::string& path) {
  CrashPoint("CreateDirectory");
  if (!CreateDirectoryA(path.c_str(), nullptr)) throw LastFailure();
}

// The file stays registered after this returns, and CloseSystemFile does not change that;
// DeleteFile is one way to settle it.
Handle CreateSystemFile(const std::string& path) { return FromHandle(CreateExclusive(path)); }

void WriteFile(Handle file, std::string_view bytes) { WriteAll(AsHandle(file), bytes, true); }

void CloseSystemFile(Handle file) {
  if (!CloseHandle(AsHandle(file))) throw LastFailure();
}

std::string ReadWholeFile(const std::string& path) {
  return ReadToEnd(OpenForReading(path), INT64_MAX);
}

std::optional<FoundFile> ReadFoundFile(const std::string& path, std::int64_t maxBytes) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A program started from a share may see its own folder's missing file as a missing path.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    throw ErrorFailure(error);
  }
  // Device names such as NUL open like files; they are reported as found but never read, since
  // such a read may block or not end.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return FoundFile{false, {}};
  }
  return FoundFile{true, ReadToEnd(file, maxBytes)};
}

void WriteFileAtomically(const std::string& path, std::string_view content) {
  WriteByRename(path, FreshName(path), content, false);
}

void CopyFileExclusive(const std::string& source, const std::string& target) {
  if (source.empty()) throw Failure(failure::kBadFileName);
  // The exclusive create claims the name; the copy then fills the file that this call owns, so
  // that a failed copy removes only what it made.
  CloseHandle(CreateExclusive(target));
  CrashPoint("CopyFile");
  // FALSE permits overwriting, which is needed because the target already exists, empty, from the
  // claim above.
  if (!CopyFileA(source.c_str(), target.c_str(), FALSE)) {
    const Failure failed = LastFailure();
    RemoveQuietly(target);
    throw failed;
  }
  UnregisterForRemoval(target);
}

void DeleteFile(const std::string& path) {
  Locked lock;
  CrashPoint("DeleteFile");
  // On failure the entry is kept, unlike in RemoveQuietly, so the register can still remove the
  // file.
  if (!DeleteFileA(path.c_str())) throw LastFailure();
  UnregisterForRemoval(path);
}

bool DeleteFileIfPresent(const std::string& path) {
  const auto missing = [](DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  };
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (missing(GetLastError())) return false;
    throw LastFailure();
  }
  Locked lock;
  CrashPoint("DeleteFile");
  if (!DeleteFileA(path.c_str())) {
    // Another request removed it since the look.
    if (missing(GetLastError())) return false;
    throw LastFailure();
  }
  UnregisterForRemoval(path);
  return true;
}

void WriteFileDurably(const std::string& path, const std::string& through,
                      std::string_view content) {
  // A leftover under this name from an interrupted write would make the exclusive creation fail.
  RemoveQuietly(through);
  WriteByRename(path, through, content, true);
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA(JoinPath(dir, "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // The root of an empty drive has no "." or ".." and so matches nothing; a missing folder gives
    // another error and is thrown.
    if (error == ERROR_FILE_NOT_FOUND) return {};
    throw ErrorFailure(error);
  }
  std::vector<std::string> names;
  do {
    const std::string_view name = found.cFileName;
    if (name != "." && name != "..") names.emplace_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

std::optional<FileVersion> VersionOfFile(const std::string& path) {
  // Asking for attributes alone works even while another program holds the file without sharing it
  // for reading.
  const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  if (!known || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  const auto wide = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  };
  // Volume and index identify the file, size and write time its state. A file replaced by a rename
  // thus differs by its index even when size and time agree.
  return FileVersion{
      information.dwVolumeSerialNumber, wide(information.nFileIndexHigh, information.nFileIndexLow),
      static_cast<std::int64_t>(wide(information.nFileSizeHigh, information.nFileSizeLow)),
      static_cast<std::int64_t>(wide(information.ftLastWriteTime.dwHighDateTime,
                                     information.ftLastWriteTime.dwLowDateTime))};
}

std::optional<std::int64_t> ModificationTime(const std::string& path) {
  // Of the entry itself: for a link, the attributes are the link's.
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &attributes)) {
    return SecondsSince1970(attributes.ftLastWriteTime);
  }
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
  throw ErrorFailure(error);
}

}  // namespace platform
