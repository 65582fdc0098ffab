// The platform layer on Windows. Byte text crosses the seam through the ANSI (...A) forms of the
// API, so that each character stays one byte in the system code page.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they build on.
#include <bcrypt.h>
#include <wincrypt.h>

// windows.h maps these names onto its own ANSI or wide functions; here they are the platform's.
#undef CreateDirectory
#undef DeleteFile

#include <algorithm>
#include <random>

#include "platform/crash_point.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr DWORD kBlock = 1 << 20;

HANDLE AsHandle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
Handle FromHandle(HANDLE handle) { return reinterpret_cast<Handle>(handle); }

// The failure for a system error code.
Failure ErrorFailure(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return Failure(failure::kFileNotFound);
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY: return Failure(failure::kPathNotFound);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return Failure(failure::kFileAlreadyExists);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return Failure(failure::kDiskFull);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return Failure(failure::kPermissionDenied);
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_HANDLE: return Failure(failure::kBadFileName);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return Failure(failure::kOutOfMemory);
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_CRC:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_NOT_READY: return Failure(failure::kDeviceIoError);
    default: return Failure(failure::kPathFileAccessError);
  }
}

Failure LastFailure() { return ErrorFailure(GetLastError()); }

// The registers are changed by the program's thread and read by the console control handler,
// which the system runs on a thread of its own. Never destroyed: the handler may still hold it
// while the process ends.
CRITICAL_SECTION& RegisterLock() {
  static CRITICAL_SECTION* lock = [] {
    auto* section = new CRITICAL_SECTION;
    InitializeCriticalSection(section);
    return section;
  }();
  return *lock;
}

class Locked {
 public:
  Locked() { EnterCriticalSection(&RegisterLock()); }
  ~Locked() { LeaveCriticalSection(&RegisterLock()); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

std::vector<std::string>& RemovalRegister() {
  static auto* paths = new std::vector<std::string>;
  return *paths;
}

void DeleteRegistered() {
  for (const std::string& path : RemovalRegister()) {
    CrashPoint("DeleteFile");
    DeleteFileA(path.c_str());
  }
}

// The console's equivalent of a termination signal: the registered files go, and the lock stays
// held so that nothing new is registered while the default handler ends the process.
BOOL WINAPI OnConsoleControl(DWORD) {
  EnterCriticalSection(&RegisterLock());
  DeleteRegistered();
  return FALSE;
}

const std::vector<std::string>& Environment() {
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> list;
    char* block = GetEnvironmentStringsA();
    if (!block) return list;
    for (const char* entry = block; *entry; entry += list.back().size() + 1) {
      list.emplace_back(entry);
    }
    FreeEnvironmentStringsA(block);
    return list;
  }();
  return entries;
}

// The text after the program name of a Windows command line, by the rule that the C runtime
// applies to it: a quoted name ends at the next quote, any other at the first blank or tab.
std::string_view AfterProgramName(std::string_view line) {
  std::size_t end = 0;
  if (!line.empty() && line[0] == '"') {
    end = line.find('"', 1);
    end = end == std::string_view::npos ? line.size() : end + 1;
  } else {
    end = std::min(line.find_first_of(" \t"), line.size());
  }
  line.remove_prefix(end);
  return line;
}

// Writes all the bytes; each call passes a stop point when the handle is a file of the file
// system rather than a standard handle.
void WriteAll(HANDLE file, std::string_view bytes, bool fileSystem) {
  while (!bytes.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kBlock));
    DWORD written = 0;
    if (fileSystem) CrashPoint("WriteFile");
    if (!::WriteFile(file, bytes.data(), part, &written, nullptr)) throw LastFailure();
    if (written == 0) throw Failure(failure::kDeviceIoError);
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

// The path is left on disk and in the register for the caller to settle. Shared for deletion,
// so that the register can remove a file that is still open; it goes with its last handle.
HANDLE CreateExclusive(const std::string& path) {
  Locked lock;
  CrashPoint("CreateFile (new)");
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw LastFailure();
  RemovalRegister().push_back(path);
  return file;
}

void RemoveQuietly(const std::string& path) {
  Locked lock;
  CrashPoint("DeleteFile");
  DeleteFileA(path.c_str());
  UnregisterForRemoval(path);
}

}  // namespace

void PrepareProcess() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  // A drive without media fails the call instead of asking the absent user in a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::string EnvironmentEntry(int position) {
  const auto& entries = Environment();
  if (position < 1 || position > static_cast<int>(entries.size())) return {};
  return entries[static_cast<std::size_t>(position - 1)];
}

Handle StandardInput() { return FromHandle(GetStdHandle(STD_INPUT_HANDLE)); }
Handle StandardOutput() { return FromHandle(GetStdHandle(STD_OUTPUT_HANDLE)); }
Handle StandardError() { return FromHandle(GetStdHandle(STD_ERROR_HANDLE)); }

unsigned long ProcessId() { return GetCurrentProcessId(); }

std::size_t Read(Handle input, char* buffer, std::size_t n) {
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(n, kBlock));
  if (!ReadFile(AsHandle(input), buffer, wanted, &got, nullptr)) return 0;
  return got;
}

std::size_t ReadWithin(Handle input, char* buffer, std::size_t n,
                       std::chrono::milliseconds timeout) {
  const HANDLE handle = AsHandle(input);
  // A pipe cannot be waited on with a time limit: it is asked until bytes lie in it. A broken
  // pipe fails the question, and the read then reports the end.
  if (GetFileType(handle) == FILE_TYPE_PIPE) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    DWORD available = 0;
    while (PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) && available == 0) {
      if (std::chrono::steady_clock::now() >= end) return 0;
      Sleep(5);
    }
  }
  return Read(input, buffer, n);
}

void WidenInputPipe(Handle, std::size_t) {}

void Write(Handle output, std::string_view bytes) {
  try {
    WriteAll(AsHandle(output), bytes, false);
  } catch (const Failure&) {
    // A client that went away leaves nobody to tell.
  }
}

const std::string& ExecutablePath() {
  static const std::string path = [] {
    std::string buffer(MAX_PATH, '\0');
    for (;;) {
      const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n < buffer.size()) {
        buffer.resize(n);
        return buffer;
      }
      buffer.resize(buffer.size() * 2);
    }
  }();
  return path;
}

std::string PageFileBaseName(std::string_view baseName) {
  std::string name(baseName);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string CommandLineArguments() { return std::string(AfterProgramName(GetCommandLineA())); }

std::string TempDirectoryFor(std::string_view programPath) {
  return DriveTempDirectory(programPath);
}

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool EntryExists(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return false;
  throw ErrorFailure(error);
}

std::int64_t FreeSpace(const std::string& directory) {
  ULARGE_INTEGER available{};
  // A share (\\server\share) is only taken with a trailing separator; any folder takes one.
  std::string folder = directory;
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  if (!GetDiskFreeSpaceExA(folder.c_str(), &available, nullptr, nullptr)) throw LastFailure();
  return static_cast<std::int64_t>(std::min<ULONGLONG>(available.QuadPart, INT64_MAX));
}

void CreateDirectory(const std::string& path) {
  CrashPoint("CreateDirectory");
  if (!CreateDirectoryA(path.c_str(), nullptr)) throw LastFailure();
}

Handle CreateSystemFile(const std::string& path) { return FromHandle(CreateExclusive(path)); }

void WriteFile(Handle file, std::string_view bytes) { WriteAll(AsHandle(file), bytes, true); }

void CloseSystemFile(Handle file) {
  if (!CloseHandle(AsHandle(file))) throw LastFailure();
}

namespace {
// Reads file to its end, or to one byte past limit; closes it.
std::string ReadToEnd(HANDLE file, std::int64_t limit) {
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= limit) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  static std::vector<char> block(kBlock);
  while (static_cast<std::int64_t>(content.size()) <= limit) {
    DWORD got = 0;
    if (!ReadFile(file, block.data(), kBlock, &got, nullptr)) {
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
}  // namespace

std::string ReadWholeFile(const std::string& path) {
  return ReadToEnd(OpenForReading(path), INT64_MAX);
}

std::optional<std::string> ReadFileIfFound(const std::string& path, std::int64_t maxBytes) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A program started from a share may see its own folder's missing file as a missing path.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    throw ErrorFailure(error);
  }
  LARGE_INTEGER size{};
  const bool regular = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size);
  std::string content;
  if (regular && size.QuadPart <= maxBytes) {
    content = ReadToEnd(file, maxBytes);
  } else {
    CloseHandle(file);
  }
  if (!regular || static_cast<std::int64_t>(content.size()) > maxBytes ||
      size.QuadPart > maxBytes) {
    throw Failure(
        failure::kPathFileAccessError,
        std::string(failure::Description(failure::kPathFileAccessError)),
        regular ? "longer than " + std::to_string(maxBytes) + " bytes" : "not a regular file");
  }
  return content;
}

namespace {
// The content goes to a fresh name and is moved over path, so that readers see the old file or
// the new one whole. Durable: the file is flushed and the move written through (on disk when the
// call returns, as a directory flush would make it on POSIX).
void WriteByRename(const std::string& path, const std::string& fresh, std::string_view content,
                   bool durable) {
  const HANDLE file = CreateExclusive(fresh);
  try {
    WriteAll(file, content, true);
    if (durable) {
      CrashPoint("FlushFileBuffers");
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
  if (!closed || !MoveFileExA(fresh.c_str(), path.c_str(), flags)) {
    const Failure failed = LastFailure();
    RemoveQuietly(fresh);
    throw failed;
  }
  UnregisterForRemoval(fresh);
}
}  // namespace

void WriteFileAtomically(const std::string& path, std::string_view content) {
  WriteByRename(path, FreshName(path), content, false);
}

void CopyFileExclusive(const std::string& source, const std::string& target) {
  if (source.empty()) throw Failure(failure::kBadFileName);
  // The exclusive create claims the name; the copy then fills the file that this call owns, so
  // that a failed copy removes only what it made.
  CloseHandle(CreateExclusive(target));
  CrashPoint("CopyFile");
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
  if (!DeleteFileA(path.c_str())) throw LastFailure();
  UnregisterForRemoval(path);
}

void UnregisterForRemoval(const std::string& path) {
  Locked lock;
  auto& paths = RemovalRegister();
  const auto at = std::find(paths.begin(), paths.end(), path);
  if (at != paths.end()) paths.erase(at);
}

void RemoveRegisteredFiles() {
  Locked lock;
  DeleteRegistered();
  RemovalRegister().clear();
}

double RandomFraction() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  std::mt19937_64 generator((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                            now.dwLowDateTime);
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

void StartCompanion(const std::string& scriptPath, const std::string& name,
                    const std::string& key) {
  std::string line = CompanionCommandLine(scriptPath, name, key);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started)) {
    throw LastFailure();
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
}

void EndProcess(int status) { ExitProcess(static_cast<UINT>(status)); }

bool StandardInputIsListener() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE || GetFileType(input) != FILE_TYPE_PIPE) {
    return false;
  }
  DWORD flags = 0;
  if (!GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr) || !(flags & PIPE_SERVER_END)) {
    return false;
  }
  // The read end of a CGI program's anonymous pipe is a server end too, but one with a client
  // from the start. IIS names its pipe in _FCGI_X_PIPE_, since its client may already be there.
  if (GetEnvironmentVariableA("_FCGI_X_PIPE_", nullptr, 0) != 0) return true;
  DWORD available = 0;
  return !PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) &&
         GetLastError() == ERROR_PIPE_LISTENING;
}

Handle AcceptConnection(Handle listener) {
  if (!ConnectNamedPipe(AsHandle(listener), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    throw LastFailure();
  }
  return listener;
}

void CloseConnection(Handle listener, Handle) {
  FlushFileBuffers(AsHandle(listener));
  DisconnectNamedPipe(AsHandle(listener));
}

namespace {
OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  position.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return position;
}

// Shared for deletion, so that a termination can remove an upload that another request holds.
// Opened for deletion too, which the hand-off's rename of the handle needs.
HANDLE OpenShared(const std::string& path, DWORD disposition) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw LastFailure();
  return file;
}

// A failed BCrypt call: its NTSTATUS says little a page could use.
void CheckStatus(NTSTATUS status) {
  if (status < 0) throw Failure(failure::kDeviceIoError);
}
}  // namespace

std::string SecureRandomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  CheckStatus(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                              static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
  return bytes;
}

struct Hash::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Hash::Hash(HashKind kind) : state_(std::make_unique<State>()) {
  CheckStatus(BCryptOpenAlgorithmProvider(
      &state_->algorithm, kind == HashKind::Sha1 ? BCRYPT_SHA1_ALGORITHM : BCRYPT_SHA256_ALGORITHM,
      nullptr, 0));
  CheckStatus(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Hash::~Hash() = default;

void Hash::Add(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto part = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), kBlock));
    CheckStatus(BCryptHashData(state_->hash,
                               reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), part, 0));
    bytes.remove_prefix(part);
  }
}

std::string Hash::Finish() {
  DWORD length = 0;
  ULONG got = 0;
  CheckStatus(BCryptGetProperty(state_->hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                sizeof length, &got, 0));
  std::string digest(length, '\0');
  CheckStatus(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()), length, 0));
  return digest;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (!IsPaddedBase64(text)) return std::nullopt;
  if (text.empty()) return std::string();
  DWORD length = 0;
  const auto size = static_cast<DWORD>(text.size());
  if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, nullptr, &length, nullptr,
                            nullptr)) {
    return std::nullopt;
  }
  std::string bytes(length, '\0');
  if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(bytes.data()), &length, nullptr, nullptr)) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

namespace {
std::int64_t SecondsSince1970(const FILETIME& time) {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // FILETIME counts 100 ns from 1601-01-01.
  return static_cast<std::int64_t>((ticks - 116444736000000000ULL) / 10000000ULL);
}
}  // namespace

std::int64_t UnixTime() {
  FILETIME now{};
  // The precise clock, as on POSIX: the plain one moves in steps of about 15 ms, and an expiry
  // announced for a second would not have passed at its start.
  GetSystemTimePreciseAsFileTime(&now);
  return SecondsSince1970(now);
}

Handle CreateUploadFile(const std::string& path) {
  CrashPoint("CreateFile (new)");
  return FromHandle(OpenShared(path, CREATE_NEW));
}

Handle OpenUploadFile(const std::string& path) {
  return FromHandle(OpenShared(path, OPEN_EXISTING));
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

void WriteFileDurably(const std::string& path, const std::string& through,
                      std::string_view content) {
  RemoveQuietly(through);
  WriteByRename(path, through, content, true);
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

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  WIN32_FIND_DATAA found{};
  const HANDLE search = FindFirstFileA(JoinPath(dir, "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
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

void HoldTermination() {}

bool TerminationRequested() { return false; }

void ReleaseTermination() {}

}  // namespace platform
