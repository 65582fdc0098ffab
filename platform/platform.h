// The operating system, as the program sees it; nothing outside this folder calls the system.
// common.cpp defines, once for every system, the functions that are plain rules over the others:
// JoinPath, ProgramDir, BaseName, ReadFileIfFound, ReadTextLines, DriveTempDirectory,
// CompanionCommandLine, FreshName, IsPaddedBase64 and the open-file list (CreateNewFile, CloseFile,
// CloseAllFiles). The files of posix/ and of windows/ define every other function, the system
// primitives among them, once per system, one file a concern (errors, termination, streams,
// process, files, upload files, crypto, connections, command). Errors of the system are
// translated into a Failure (platform/failure.h) at this seam.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"

namespace platform {

// A standard handle or an open file: a file descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;

#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// dir + separator + name.
std::string JoinPath(std::string_view dir, std::string_view name);

// Process set-up before anything else runs: binary standard handles, a broken pipe that never
// kills the process, and termination signals that remove the registered files and end.
void PrepareProcess();

// The environment entry at a 1-based position, "NAME=value"; empty text past the last entry.
std::string EnvironmentEntry(int position);

Handle StandardInput();
Handle StandardOutput();
Handle StandardError();

// The system's number for this process.
unsigned long ProcessId();

// One read of up to n bytes; the count delivered, 0 at the end of the input or on an error.
// A read interrupted by a signal is retried.
std::size_t Read(Handle input, char* buffer, std::size_t n);

// Like Read, but waits at most timeout for the input to bring something: 0 when nothing came.
std::size_t ReadWithin(Handle input, char* buffer, std::size_t n,
                       std::chrono::milliseconds timeout);

// Lets a pipe on input hold at least bytes, so that the writer can run ahead while the program
// writes what it read. Where the input is no pipe, the system refuses, or cannot resize pipes
// (Windows fixes the size when the pipe is made), the input stays as it is.
void WidenInputPipe(Handle input, std::size_t bytes);

// Writes all the bytes, continuing a partial write; a failure is ignored.
void Write(Handle output, std::string_view bytes);

// The running executable's full path as the system reports it (read once).
const std::string& ExecutablePath();
// The directory of the running executable, without a trailing separator.
std::string ProgramDir();
// The executable's file name without directory and without its last extension.
std::string BaseName();
// The BaseName under which a missing page file is written: lower-cased on Windows, whose file
// system ignores case; unchanged on POSIX, so that it is the name that is tested and read.
std::string PageFileBaseName(std::string_view baseName);
// The text after the program's own name, as it stands, nothing trimmed: on Windows the rest of
// the command line, blanks and tabs included; on POSIX the arguments joined by blanks.
std::string CommandLineArguments();

// The temporary directory for a program at programPath (no trailing separator). Windows: the
// folder temp at the root of the program's drive (failure 6 when the path has no drive colon);
// POSIX: TMPDIR when it is an absolute path, otherwise /tmp.
std::string TempDirectoryFor(std::string_view programPath);

// The folder temp at the root of the drive of a Windows program path: everything up to and
// including the first ":", then "\temp". Failure 6 when the path has no drive colon.
std::string DriveTempDirectory(std::string_view programPath);

// True when a regular file exists at path; a directory does not count.
bool FileExists(const std::string& path);
// True when anything (file, directory, link, dangling link) has this name. Failure 76 when the
// directory that would hold it does not exist.
bool EntryExists(const std::string& path);
// The bytes that this process may still write on the file system that holds directory.
std::int64_t FreeSpace(const std::string& directory);
// Creates one directory level.
void CreateDirectory(const std::string& path);

// Creates a new empty file (mode 0600 on POSIX) open for writing, failing with 58 when the name
// exists in any form. The file is tracked as open until CloseFile, so that CloseAllFiles reaches
// it, and registered for removal until DeleteFile.
Handle CreateNewFile(const std::string& path);
void WriteFile(Handle file, std::string_view bytes);
// Closes a file of CreateNewFile and drops it from the open-file list.
void CloseFile(Handle file);
// Closes every file opened through CreateNewFile and not yet closed, errors ignored.
void CloseAllFiles();
// The system primitives under the open-file list: a new file as CreateNewFile makes it but not
// tracked as open, and the close of a handle (a failure of the system is raised).
Handle CreateSystemFile(const std::string& path);
void CloseSystemFile(Handle file);

// The whole content of a file.
std::string ReadWholeFile(const std::string& path);
// The content of the regular file at path, at most maxBytes; none when the path cannot be found
// (no such file, or a folder on the way missing). Anything else there fails at once, its kind in
// the failure's detail: a folder, a FIFO or a device (which could block or never end), a broken
// link, a file longer than maxBytes.
std::optional<std::string> ReadFileIfFound(const std::string& path, std::int64_t maxBytes);
// The system's part of ReadFileIfFound: none when the path cannot be found; whether a regular
// file is there and, when it is, its content up to one byte past maxBytes.
struct FoundFile {
  bool regular;
  std::string content;
};
std::optional<FoundFile> ReadFoundFile(const std::string& path, std::int64_t maxBytes);
// The lines of a text file, each without its line end (LF or CR LF).
std::vector<std::string> ReadTextLines(const std::string& path);
// A name beside path that no other process and no earlier call of this one gives:
// path + "." + ProcessId + "." + a counter of this process + ".tmp".
std::string FreshName(std::string_view path);
// Puts content into path through a fresh name in the same directory and a rename, so that a
// reader sees either no file or the whole file. A file already at path is replaced (on Windows,
// not while another process holds it open: that is failure 70).
void WriteFileAtomically(const std::string& path, std::string_view content);

// Copies source to a new file target, failing with 58 when target exists. On POSIX the copy is
// made under a fresh name beside target and then linked (or renamed exclusively) into place, so
// that target is never a partial copy; on Windows target is claimed empty and then filled. A
// copy that fails part way removes what it wrote before the failure is raised. A temporary file
// of this process may instead get target as a second name, where the file system allows it.
void CopyFileExclusive(const std::string& source, const std::string& target);
// Deletes a file. The path is also dropped from the removal register.
void DeleteFile(const std::string& path);
// Deletes a file when there is one: false when the path cannot be found (looked for first, so
// that a missing file costs one look and passes no stop point).
bool DeleteFileIfPresent(const std::string& path);

// The removal register: files this process made that must not outlive it when it is ended by a
// termination signal or by the error page. A file is registered when the platform creates it (a
// new file, a copy or a page in progress); each path is removed at most once.
// Keeps the file at path: it no longer goes with the process.
void UnregisterForRemoval(const std::string& path);
// Removes every registered file, errors ignored, and empties the register.
void RemoveRegisteredFiles();

// A pseudo-random fraction in [0, 1) from a generator seeded from the clock.
double RandomFraction();

// Starts the companion script without waiting for it. Windows: the command line of
// CompanionCommandLine under the console script host; POSIX: the script itself, executed with
// the arguments name and key. A companion that cannot be started is a failure.
void StartCompanion(const std::string& scriptPath, const std::string& name, const std::string& key);

// cscript.exe "<scriptPath>" "<name>" <key>: the command line that starts a companion on Windows.
std::string CompanionCommandLine(std::string_view scriptPath, std::string_view name,
                                 std::string_view key);

// Resumable uploads. Their files must outlive a request that is cut off, so none of these
// functions puts a file in the removal register or in the list that CloseAllFiles closes.

// n bytes from the system's secure random source (getrandom, BCryptGenRandom).
std::string SecureRandomBytes(std::size_t n);

enum class HashKind { Sha1, Sha256 };
// An incremental digest from the system's crypto library (nettle on POSIX, CNG on Windows).
class Hash {
 public:
  explicit Hash(HashKind kind);
  ~Hash();
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;
  void Add(std::string_view bytes);
  // The raw digest of everything added; the hash is spent afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes of standard padded Base64 text (alphabet A-Z a-z 0-9 + /, length a multiple of 4,
// the bits that padding leaves over zero); none for any other text, whitespace included.
std::optional<std::string> Base64Decode(std::string_view text);
// Whether text is standard padded Base64, the only form Base64Decode takes.
bool IsPaddedBase64(std::string_view text);

// Seconds since 1970-01-01 UTC.
std::int64_t UnixTime();

// Creates a new empty file (mode 0600 on POSIX) open for reading and writing; 58 when it exists.
Handle CreateUploadFile(const std::string& path);
// Opens an existing file for reading and writing; none when it is missing. Others may delete it.
std::optional<Handle> OpenUploadFile(const std::string& path);
void CloseUploadFile(Handle file);
// Takes an exclusive lock on the whole file without waiting: false when another process holds
// one. The system releases it when the file is closed or the process ends.
bool TryLockFile(Handle file);
// Writes all of bytes at offset.
void WriteAt(Handle file, std::int64_t offset, std::string_view bytes);
void TruncateFile(Handle file, std::int64_t size);
// Up to n bytes from offset on; fewer where the file ends first.
std::string ReadAt(Handle file, std::int64_t offset, std::size_t n);
std::int64_t SizeOfFile(Handle file);
// Brings the file's data to stable storage (fdatasync, FlushFileBuffers).
void FlushFile(Handle file);
// Starts writing the file's bytes in [offset, offset + length) to stable storage without waiting
// for them (sync_file_range on Linux), so that a FlushFile later finds little left to write.
// Windows offers no such call: there it does nothing. A refusal is ignored, since FlushFile still
// writes whatever is left.
void StartWriteBack(Handle file, std::int64_t offset, std::int64_t length);
// Appends the whole content of source to file from offset at, inside the kernel where the system
// allows (copy_file_range); a plain copy through a buffer otherwise. Both stay open, so that a
// lock held on either is kept.
void AppendFileContent(Handle file, std::int64_t at, Handle source);
// Puts content into path through the file through, flushed before the rename, and flushes the
// directory after it, so that after a crash path holds either the old or the new content. The
// caller is the only writer of path (a lock guards it): a file that a writer who died left at
// through is replaced.
void WriteFileDurably(const std::string& path, const std::string& through,
                      std::string_view content);
// Gives the locked upload file data, which lies at source, the name target exclusively and
// removes the name source: a hard link and an unlink on POSIX, a rename of the handle itself
// on Windows, a copy from data and an unlink where the file system has no links (the copy made
// and placed on POSIX as CopyFileExclusive makes it, written in place on Windows). The file
// gets the mode of a new file of this process (0666 & ~umask) before it gets the name target,
// and target is flushed with its directory. Failure 58 when target is another file; a target
// that is already this very file (a link that an earlier request made before it died) counts as
// made. Failure 75 when source is not the file of data (replaced, or a link): nothing is linked,
// moved or changed then, and no link is ever followed.
void KeepUploadFile(Handle data, const std::string& source, const std::string& target);
// The modification time of the entry at path (a link itself, not its target), seconds since
// 1970; none when it is missing.
std::optional<std::int64_t> ModificationTime(const std::string& path);

// What tells one version of a file from another without reading it: the file's identity (device
// and inode on POSIX, volume serial number and file index on Windows), its size and its
// modification time in the system's finest unit (nanoseconds on POSIX, 100 ns on Windows).
struct FileVersion {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  bool operator==(const FileVersion&) const = default;
};
// The version of the regular file at path, a link followed; none when no regular file can be
// examined there (none there, a folder, a device, a broken link, a refusal).
std::optional<FileVersion> VersionOfFile(const std::string& path);
// The names in a directory, without "." and "..".
std::vector<std::string> DirectoryEntries(const std::string& dir);
// When this process runs as root and the entry at path belongs to another user: that user's
// name (its number when it has none), whose files root would not make. None otherwise, and
// always on Windows, where a folder's inherited rights decide who may use what is made in it.
std::optional<std::string> OtherOwnerWhenRoot(const std::string& path);

// Termination held off: while held, a termination signal is recorded instead of ending the
// process, and from then on a read of the input takes only what has already arrived and then
// reports the end of the input, so that a resumable upload keeps what arrived. POSIX only; on
// Windows the hold changes nothing.
void HoldTermination();
// True when a termination signal arrived while held.
bool TerminationRequested();
// Ends the process as the recorded signal would have, if one arrived; otherwise lifts the hold.
void ReleaseTermination();

// The FastCGI responder's connections. A process manager starts the program with its listening
// end as standard input: a listening socket on POSIX, a named pipe that no client has opened yet
// on Windows. A CGI program's input is a pipe, a file or nothing, never one of those.
bool StandardInputIsListener();
// Waits for the next connection on listener: a socket of its own on POSIX, the pipe itself once a
// client has opened it on Windows. A failure that passes (the descriptor table, the memory or the
// buffers of the system full; on POSIX a network error of the connection being accepted, on
// Windows a client gone before it was connected) is waited out: passing is told it at the first
// failure of a run, and the accept is tried again every second. Any other failure is raised.
// None once the manager of a worker has asked it to retire (RetireWorker), never otherwise.
std::optional<Handle> AcceptConnection(Handle listener,
                                       const std::function<void(const Failure&)>& passing);
// Ends a connection that AcceptConnection gave, so that the listener can give the next.
void CloseConnection(Handle listener, Handle connection);
// One read of up to n bytes of a connection, which waits at most timeout for the first byte: the
// count, 0 at the end, on an error, once a held termination signal has come or when nothing came
// in time (timedOut then). On Windows, where a named pipe can be waited on with a time limit only
// by asking it again and again, the wait has no bound (IIS ends a process that stalls).
struct ConnectionRead {
  std::size_t count = 0;
  bool timedOut = false;
};
ConnectionRead ReadConnection(Handle connection, char* buffer, std::size_t n,
                              std::chrono::milliseconds timeout);
// Writes all the bytes to a connection, giving up when the peer takes none of them for timeout
// (on Windows the wait has no bound, as for ReadConnection).
enum class Delivery { Whole, Broken, TimedOut };
Delivery WriteConnection(Handle connection, std::string_view bytes,
                         std::chrono::milliseconds timeout);

// The FastCGI responder as the manager of its own workers on the listening socket: POSIX only
// (fork); on Windows IIS starts and stops the instances itself and CanStartWorkers is false.
bool CanStartWorkers();
// Turns this process into a manager of at most bound workers: the termination held (a signal is
// recorded, and AwaitWorkers returns at once); a child that ends, and a worker that takes the
// last idle place below the bound, wake AwaitWorkers.
void PrepareManager(int bound);
// Starts a worker, a copy of this process that runs work and ends with what it returns: its
// termination is that of a fresh process (nothing held), it can report to its manager
// (ReportToManager) and it ends when its manager does. The worker's process id.
unsigned long StartWorker(const std::function<int()>& work);
// A worker's report that it now holds a connection (busy) or waits for one, in memory that it
// shares with its manager: no system call unless it leaves no worker idle below the bound.
// Nothing in a process that no manager started.
void ReportToManager(bool busy);
struct WorkerNews {
  enum class Kind { Busy, Idle, Ended };
  unsigned long worker = 0;
  Kind kind = Kind::Ended;
};
// The manager's wait, at most timeout (none once a termination signal has come): then the
// workers whose state changed since the last wait, then those that ended (reaped).
std::vector<WorkerNews> AwaitWorkers(std::chrono::milliseconds timeout);
// Asks a worker to end as soon as it waits for a connection: at once when it waits, after its
// connection when it has one.
void RetireWorker(unsigned long worker);
// Sends each worker SIGTERM, which ends an idle one at once and lets a busy one answer as the
// termination table says, and waits until every one has ended.
void EndWorkers(const std::vector<unsigned long>& workers);

// The site's check of a file: a program started without a shell, its standard input a file or
// nothing, its output taken, its time bounded.
struct CommandRun {
  std::vector<std::string> words;        // the program, then its arguments
  std::vector<std::string> environment;  // "NAME=value", the child's whole environment
  std::string inputPath;                 // opened read-only as standard input; empty: no input
  std::chrono::milliseconds timeout{30000};
  std::size_t outputLimit = 4096;  // bytes kept of standard output and of standard error
};
struct CommandEnd {
  enum class How { Exited, Signalled, TimedOut, NotStarted };
  How how = How::NotStarted;
  int code = 0;        // the exit code (Exited) or the signal's number (Signalled)
  std::string output;  // the first outputLimit bytes of standard output
  std::string errors;  // the first outputLimit bytes of standard error
  std::string reason;  // NotStarted: why, as the system says it
};
// Runs the command to its end and waits for it. Its process group (a job object on Windows) is
// killed when it is still running at the timeout, and after it ended, so that nothing it started
// outlives it; the rest of its output is read and dropped past outputLimit. The child inherits
// no handle but its three standard ones, and the signal dispositions of a fresh process. On
// Windows a .cmd or .bat runs under cmd.exe /c.
CommandEnd RunCommand(const CommandRun& run);
// The part of this process's environment that a started command needs to run: PATH, and on
// Windows SystemRoot, SystemDrive, windir, ComSpec, PATHEXT, TEMP and TMP; each "NAME=value",
// only those that are set.
std::vector<std::string> CommandBaseEnvironment();

// The digest of the whole content of the file at path, read from its first byte.
std::string DigestOfFile(HashKind kind, const std::string& path);

// Content identification from a file's own first bytes: libmagic on POSIX. Windows has no
// facility that names types as the rest of the world does, so there it is unavailable.
bool CanIdentifyContentType();
// The media type, lower case ("image/png", "text/plain", "application/octet-stream" for bytes
// nothing names) that head, the first bytes of a file, identifies. Failure 75 when the
// identification cannot run (no database, or unavailable on this system).
std::string IdentifyContentType(std::string_view head);
// How many first bytes of a file IdentifyContentType looks at.
inline constexpr std::size_t kContentTypeHeadBytes = 64 * 1024;

// Ends the process at once with the given status.
[[noreturn]] void EndProcess(int status);

}  // namespace platform
