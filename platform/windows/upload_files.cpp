// The resumable mode's data files: made, locked, written by position, flushed, joined and
// handed on under the kept copy's name.
#include <algorithm>
#include <optional>

#include "platform/crash_point.h"
#include "platform/windows/internal.h"

namespace platform {
namespace {
OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return position;
}

// Shared for deletion, so that a termination can remove an upload that another request holds.
// Opened for deletion too, which the hand-off's rename of the handle needs. INVALID_HANDLE_VALUE
// with the system's error when it cannot be.
HANDLE OpenShared(const std::string& path, DWORD disposition) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

Handle CreateUploadFile(const std::string& path) {
  CrashPoint("CreateFile (new)");
  const HANDLE file = OpenShared(path, CREATE_NEW);
  if (file == INVALID_HANDLE_VALUE) throw LastFailure();
  return FromHandle(file);
}

std::optional<Handle> OpenUploadFile(const std::string& path) {
  const HANDLE file = OpenShared(path, OPEN_EXISTING);
  if (file != INVALID_HANDLE_VALUE) return FromHandle(file);
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
  throw ErrorFailure(error);
}

void CloseUploadFile(Handle file) { CloseHandle(AsHandle(file)); }

bool TryLockFile(Handle file) {
  // One byte far past any data: a Windows lock also stops reads and writes of the range it
  // covers through other handles, and the data must stay readable for the hand-off.
  OVERLAPPED position = At(0x7FFFFFFFFFFFFFFELL);
  if (LockFileEx(AsHandle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &position)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  throw ErrorFailure(error);
}

void WriteAt(Handle file, std::int64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kBlock));
    OVERLAPPED position = At(offset);
    DWORD written = 0;
    CrashPoint("WriteFile");
    if (!::WriteFile(AsHandle(file), bytes.data(), part, &written, &position)) throw LastFailure();
    if (written == 0) throw Failure(failure::kDeviceIoError);
    bytes.remove_prefix(written);
    offset += written;
  }
}

void TruncateFile(Handle file, std::int64_t size) {
  LARGE_INTEGER end{};
  end.QuadPart = size;
  if (!SetFilePointerEx(AsHandle(file), end, nullptr, FILE_BEGIN)) throw LastFailure();
  CrashPoint("SetEndOfFile");
  if (!SetEndOfFile(AsHandle(file))) throw LastFailure();
}

std::int64_t SizeOfFile(Handle file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(AsHandle(file), &size)) throw LastFailure();
  return size.QuadPart;
}

void FlushFile(Handle file) {
  CrashPoint("FlushFileBuffers");
  if (!FlushFileBuffers(AsHandle(file))) throw LastFailure();
}

// The system's lazy writer starts on its own; nothing asks it to start on a range without waiting
// for the writes (FlushFileBuffers waits for all of them).
void StartWriteBack(Handle, std::int64_t, std::int64_t) {}

void AppendFileContent(Handle file, std::int64_t at, Handle source) {
  static std::vector<char> block(kBlock);
  for (std::int64_t from = 0;;) {
    OVERLAPPED position = At(from);
    DWORD got = 0;
    if (!ReadFile(AsHandle(source), block.data(), kBlock, &got, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return;
      throw LastFailure();
    }
    if (got == 0) return;
    WriteAt(file, at, {block.data(), got});
    from += got;
    at += got;
  }
}

std::string ReadAt(Handle file, std::int64_t offset, std::size_t n) {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    OVERLAPPED position = At(offset + static_cast<std::int64_t>(got));
    DWORD part = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, kBlock));
    if (!ReadFile(AsHandle(file), bytes.data() + got, want, &part, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      throw LastFailure();
    }
    if (part == 0) break;
    got += part;
  }
  bytes.resize(got);
  return bytes;
}

namespace {
Failure NotTheHeldFile() {
  return Failure(failure::kPathFileAccessError, "the upload's data file is not the one held");
}

// The file that the entry at path is, the entry itself when it is a link; none when it is missing.
std::optional<BY_HANDLE_FILE_INFORMATION> FileAt(const std::string& path) {
  const HANDLE file = CreateFileA(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw ErrorFailure(error);
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(file, &information);
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!known) throw ErrorFailure(error);
  return information;
}

// Whether the entry named is a plain file and the very file described by held.
bool IsHeldFile(const BY_HANDLE_FILE_INFORMATION& named, const BY_HANDLE_FILE_INFORMATION& held) {
  return !(named.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
         named.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
         named.nFileIndexHigh == held.nFileIndexHigh && named.nFileIndexLow == held.nFileIndexLow;
}

// Whether the entry at path is the very file described by held.
bool IsFileAt(const std::string& path, const BY_HANDLE_FILE_INFORMATION& held) {
  const auto named = FileAt(path);
  return named && IsHeldFile(*named, held);
}

// Gives the open file the name target, never replacing a file there. The system takes the new
// name in UTF-16; the ANSI code page is the one every other path crosses the seam in.
bool RenameHandle(HANDLE file, const std::string& target) {
  const int chars = MultiByteToWideChar(CP_ACP, 0, target.c_str(), -1, nullptr, 0);
  if (chars == 0) return false;
  std::vector<std::uint64_t> buffer(
      (sizeof(FILE_RENAME_INFO) + chars * sizeof(WCHAR) + sizeof(std::uint64_t) - 1) /
      sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>((chars - 1) * sizeof(WCHAR));
  MultiByteToWideChar(CP_ACP, 0, target.c_str(), -1, info->FileName, chars);
  CrashPoint("SetFileInformationByHandle (rename)");
  return SetFileInformationByHandle(file, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)));
}

// A new file at target with the content of the open file data, read by position from its start,
// flushed: for a target on another volume. What it wrote is removed when it fails part way.
void CopyToNewFile(HANDLE data, const std::string& target) {
  CrashPoint("CreateFile (new)");
  const HANDLE out = CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) throw LastFailure();
  try {
    AppendFileContent(FromHandle(out), 0, FromHandle(data));
    CrashPoint("FlushFileBuffers");
    if (!FlushFileBuffers(out)) throw LastFailure();
  } catch (const Failure&) {
    CloseHandle(out);
    CrashPoint("DeleteFile");
    DeleteFileA(target.c_str());
    throw;
  }
  if (!CloseHandle(out)) throw LastFailure();
}
}  // namespace

void KeepUploadFile(Handle data, const std::string& source, const std::string& target) {
  const HANDLE file = AsHandle(data);
  BY_HANDLE_FILE_INFORMATION held{};
  if (!GetFileInformationByHandle(file, &held)) throw LastFailure();
  const auto named = FileAt(source);
  if (!named) throw Failure(failure::kFileNotFound);
  if (!IsHeldFile(*named, held)) throw NotTheHeldFile();
  // A Windows file has no mode: it keeps the access rules it has.
  if (RenameHandle(file, target)) {
    CrashPoint("FlushFileBuffers");
    if (!FlushFileBuffers(file)) throw LastFailure();
    // Where the rename is the POSIX one (wine), a target that is already a link of this file
    // is "renamed" without a change: the source name stays and goes here.
    if (IsFileAt(source, held)) {
      CrashPoint("DeleteFile");
      if (!DeleteFileA(source.c_str())) throw LastFailure();
    }
    return;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_SAME_DEVICE) {
    CopyToNewFile(file, target);
  } else if ((error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) ||
             !IsFileAt(target, held)) {
    throw ErrorFailure(error);
  }
  CrashPoint("DeleteFile");
  if (!DeleteFileA(source.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) throw LastFailure();
}

}  // namespace platform
