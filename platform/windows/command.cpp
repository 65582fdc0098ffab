// The site's check command: a program started without a shell in a job object of its own, its
// standard input a file, its output taken through pipes, its time bounded, its job killed at its
// end. A .cmd or .bat runs under cmd.exe. The words, paths and environment cross into the wide
// (...W) forms of the API from the system code page, as the ANSI forms would take them, so that
// the command line is quoted on characters rather than on bytes.
#include <algorithm>

#include "platform/windows/internal.h"

namespace platform {
namespace {
using Clock = std::chrono::steady_clock;

// A handle that is closed with its owner.
class Owned {
 public:
  Owned() = default;
  explicit Owned(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Owned() { Close(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  bool open() const { return handle_ != nullptr; }
  void Reset(HANDLE handle) {
    Close();
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }
  void Close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

// The system's text for an error code, without its line end.
std::string SystemText(DWORD error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n && text ? std::string(text, n) : "error " + std::to_string(error);
  if (text) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

wchar_t Lower(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return Lower(x) == Lower(y); });
}

bool EndsWith(std::wstring_view text, std::wstring_view end) {
  return text.size() >= end.size() && SameName(text.substr(text.size() - end.size()), end);
}

// The name of an environment entry: up to its first "=" after the first character, since the
// system's own entries for the drives' folders begin with one ("=C:=C:\site").
std::wstring_view NameOf(std::wstring_view entry) {
  return entry.substr(0, std::min(entry.find(L'=', 1), entry.size()));
}

// The value of the variable name in the entries, its name matched without regard to case.
std::optional<std::wstring> Lookup(const std::vector<std::wstring>& entries,
                                   std::wstring_view name) {
  for (const std::wstring& entry : entries) {
    const std::wstring_view entryName = NameOf(entry);
    if (entryName.size() < entry.size() && SameName(entryName, name)) {
      return entry.substr(entryName.size() + 1);
    }
  }
  return std::nullopt;
}

// The block that CreateProcess takes: the entries sorted by name, without regard to case, as the
// system keeps its own, each ended by a NUL, and one NUL more.
std::wstring EnvironmentBlock(std::vector<std::wstring> entries) {
  std::stable_sort(
      entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        const std::wstring_view x = NameOf(a), y = NameOf(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                    static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
      });
  std::wstring block;
  for (const std::wstring& entry : entries) block.append(entry).push_back(L'\0');
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The file a name stands for: the name itself when its file name has an extension, then the name
// with each extension of PATHEXT.
std::optional<std::wstring> FindFile(const std::wstring& name,
                                     const std::vector<std::wstring>& extensions) {
  const auto base = name.find_last_of(L"\\/:");
  const bool hasExtension =
      name.find(L'.', base == std::wstring::npos ? 0 : base + 1) != std::wstring::npos;
  if (hasExtension && IsFile(name)) return name;
  for (const std::wstring& extension : extensions) {
    if (IsFile(name + extension)) return name + extension;
  }
  return std::nullopt;
}

std::vector<std::wstring> Split(std::wstring_view list) {
  std::vector<std::wstring> parts;
  while (!list.empty()) {
    const auto semicolon = std::min(list.find(L';'), list.size());
    std::wstring part(list.substr(0, semicolon));
    part.erase(std::remove(part.begin(), part.end(), L'"'), part.end());
    if (!part.empty()) parts.push_back(std::move(part));
    list.remove_prefix(std::min(semicolon + 1, list.size()));
  }
  return parts;
}

// The file that word names, as cmd would find it but in the child's own PATH and PATHEXT: a word
// with a folder (a separator or a drive) is taken as it stands, a bare word is looked for in the
// folders of PATH only (neither this program's folder nor the current one, which CreateProcess
// would search first). 0 when found; otherwise the system's error.
DWORD Resolve(const std::wstring& word, const std::vector<std::wstring>& environment,
              std::wstring& path) {
  if (word.empty()) return ERROR_FILE_NOT_FOUND;
  const std::vector<std::wstring> extensions =
      Split(Lookup(environment, L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD"));
  if (word.find_first_of(L"\\/:") != std::wstring::npos) {
    if (const auto found = FindFile(word, extensions)) {
      path = *found;
      return 0;
    }
    // The system's own word on why: no such file, or no such folder on the way.
    if (GetFileAttributesW(word.c_str()) == INVALID_FILE_ATTRIBUTES) return GetLastError();
    return ERROR_ACCESS_DENIED;
  }
  for (std::wstring dir : Split(Lookup(environment, L"PATH").value_or(L""))) {
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (const auto found = FindFile(dir + word, extensions)) {
      path = *found;
      return 0;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

// A word as the MS C runtime (and CommandLineToArgvW) reads it back: quoted when it is empty or
// holds a blank, a tab or a quote; inside the quotes, a quote is escaped by a backslash and the
// backslashes before a quote, or before the closing quote, are doubled.
void AppendArgument(std::wstring& line, std::wstring_view word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(word);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(2 * backslashes, L'\\');
  line.push_back(L'"');
}

// The program's own word, which the runtime reads to the next quote, or to the first blank when
// unquoted, without escapes: a file name holds no quote.
void AppendProgram(std::wstring& line, std::wstring_view program) {
  const bool quote = program.empty() || program.find_first_of(L" \t") != std::wstring_view::npos;
  if (quote) line.push_back(L'"');
  line.append(program);
  if (quote) line.push_back(L'"');
}

// An argument of a batch file, for cmd's reading of the line before the runtime's: quoted unless
// it is made only of letters, digits and characters that mean nothing to cmd, a quote inside
// doubled, and each % broken off by an empty expansion (%cd:~,% is a substring of no character
// of %cd%), so that no %NAME% in it is expanded; cmd has no escape for it within quotes. As the
// standard library of Rust builds it since the BatBadBut advisory (CVE-2024-24576).
void AppendBatchArgument(std::wstring& line, std::wstring_view word) {
  bool quote = word.empty() || word.back() == L'\\';
  for (const wchar_t c : word) {
    const bool plain = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
                       (c >= L'0' && c <= L'9') ||
                       std::wstring_view(L"#$*+-./:?@\\_").find(c) != std::wstring_view::npos;
    if ((c < 0x80 && !plain) || (c >= 0x80 && c < 0xA0)) quote = true;
  }
  if (quote) line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      if (c == L'"') {
        line.append(backslashes, L'\\');
        line.push_back(L'"');
      } else if (c == L'%') {
        line.append(L"%%cd:~,");
      }
      backslashes = 0;
    }
    line.push_back(c);
  }
  if (quote) {
    line.append(backslashes, L'\\');
    line.push_back(L'"');
  }
}

// The command interpreter: ComSpec of the child's environment, else cmd.exe in its SystemRoot,
// else in this system's folder.
std::wstring CommandInterpreter(const std::vector<std::wstring>& environment) {
  if (auto comspec = Lookup(environment, L"ComSpec"); comspec && !comspec->empty()) return *comspec;
  if (auto root = Lookup(environment, L"SystemRoot"); root && !root->empty()) {
    return *root + L"\\System32\\cmd.exe";
  }
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return std::wstring(dir, n < MAX_PATH ? n : 0) + L"\\cmd.exe";
}

void Keep(std::string& kept, const char* bytes, std::size_t n, std::size_t limit) {
  if (kept.size() < limit) kept.append(bytes, std::min(n, limit - kept.size()));
}

enum class Got { Nothing, Some, End };

// One read of what the pipe holds now, without waiting: End once every writer has closed it.
// An anonymous pipe cannot be waited on with a time limit, nor read overlapped, so it is asked.
Got ReadAvailable(HANDLE pipe, std::string& kept, std::size_t limit) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return Got::End;
  if (available == 0) return Got::Nothing;
  char block[65536];
  DWORD got = 0;
  if (!ReadFile(pipe, block, std::min<DWORD>(available, sizeof block), &got, nullptr)) {
    return Got::End;
  }
  Keep(kept, block, got, limit);
  return got > 0 ? Got::Some : Got::Nothing;
}

// A pipe whose read end stays with this process and whose write end the child inherits.
void OpenPipe(Owned& readEnd, Owned& writeEnd) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  if (!CreatePipe(readEnd.out(), writeEnd.out(), &inheritable, 65536)) throw LastFailure();
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
}

// The job that the child and all it starts belong to: it is killed at the timeout and when the
// child ends, and with its last handle, should this process end first.
HANDLE CreateKillingJob() {
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) throw LastFailure();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    const DWORD error = GetLastError();
    CloseHandle(job);
    throw ErrorFailure(error);
  }
  return job;
}

// The child's three standard handles and no other, whatever else this process holds that is
// inheritable (its own standard handles, which the server may have given it so): the handle list
// of an extended start-up information, which Windows has had since Vista and wine honours (8.0
// does). A system that refuses the list is a failure rather than a child that inherits all.
class StartupInfo {
 public:
  StartupInfo(HANDLE input, HANDLE output, HANDLE errors) : handles_{input, output, errors} {
    info_.StartupInfo.cb = sizeof info_;
    info_.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info_.StartupInfo.hStdInput = input;
    info_.StartupInfo.hStdOutput = output;
    info_.StartupInfo.hStdError = errors;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(std::max<SIZE_T>(size, 1));
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) throw LastFailure();
    info_.lpAttributeList = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                   sizeof handles_, nullptr, nullptr)) {
      const DWORD error = GetLastError();
      DeleteProcThreadAttributeList(list);
      throw ErrorFailure(error);
    }
  }
  ~StartupInfo() { DeleteProcThreadAttributeList(info_.lpAttributeList); }
  StartupInfo(const StartupInfo&) = delete;
  StartupInfo& operator=(const StartupInfo&) = delete;
  STARTUPINFOW* get() { return &info_.StartupInfo; }

 private:
  HANDLE handles_[3];
  STARTUPINFOEXW info_{};
  std::vector<char> storage_;
};

// The started child in its job: killed with its job when something fails before its end.
struct Started {
  Owned job;
  Owned process;
  ~Started() {
    if (job.open()) TerminateJobObject(job.get(), 1);
  }
};
}  // namespace

CommandEnd RunCommand(const CommandRun& run) {
  CommandEnd end;
  std::vector<std::wstring> environment;
  for (const std::string& entry : run.environment) environment.push_back(Wide(entry));
  std::wstring program;
  if (const DWORD error =
          Resolve(run.words.empty() ? std::wstring() : Wide(run.words[0]), environment, program)) {
    end.reason = SystemText(error);
    return end;
  }
  std::wstring application = program;
  std::wstring line;
  if (EndsWith(program, L".cmd") || EndsWith(program, L".bat")) {
    // cmd.exe /c runs the rest of its line after taking off its first and last quote, the ones
    // around everything; the file found is named, so that cmd searches no folder of its own.
    application = CommandInterpreter(environment);
    line = L"cmd.exe /e:ON /v:OFF /d /c \"\"" + program + L"\"";
    for (std::size_t i = 1; i < run.words.size(); ++i) {
      const std::wstring word = Wide(run.words[i]);
      // A line break ends cmd's line, and what follows would be lost or run.
      if (word.find_first_of(L"\r\n") != std::wstring::npos) {
        end.reason = "a line break in an argument of a batch file";
        return end;
      }
      line.push_back(L' ');
      AppendBatchArgument(line, word);
    }
    line.push_back(L'"');
  } else {
    AppendProgram(line, Wide(run.words[0]));
    for (std::size_t i = 1; i < run.words.size(); ++i) {
      line.push_back(L' ');
      AppendArgument(line, Wide(run.words[i]));
    }
  }
  std::wstring block = EnvironmentBlock(std::move(environment));

  // Opened afresh, so that the child reads from the first byte whatever else holds the file;
  // shared every way, so that it neither blocks nor is blocked by the program's own handles.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Owned input(CreateFileW(run.inputPath.empty() ? L"NUL" : Wide(run.inputPath).c_str(),
                          GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.open()) throw LastFailure();
  Owned output, outputEnd, errors, errorsEnd;
  OpenPipe(output, outputEnd);
  OpenPipe(errors, errorsEnd);

  Started child;
  child.job.Reset(CreateKillingJob());
  PROCESS_INFORMATION info{};
  {
    StartupInfo startup(input.get(), outputEnd.get(), errorsEnd.get());
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                        EXTENDED_STARTUPINFO_PRESENT;
    CrashPoint("CreateProcess");
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        block.data(), nullptr, startup.get(), &info)) {
      end.reason = SystemText(GetLastError());
      return end;
    }
  }
  child.process.Reset(info.hProcess);
  const Owned thread(info.hThread);
  if (!AssignProcessToJobObject(child.job.get(), info.hProcess)) {
    const DWORD error = GetLastError();
    TerminateProcess(info.hProcess, 1);
    end.reason = "cannot hold the command in a job: " + SystemText(error);
    return end;
  }
  ResumeThread(info.hThread);
  input.Close();
  outputEnd.Close();
  errorsEnd.Close();
  // A stop here ends the child with its job, as a kill of this process would.
  CrashPoint("waiting for the command");

  const auto deadline = Clock::now() + run.timeout;
  bool ended = false;
  DWORD pause = 1;
  for (;;) {
    bool moved = false;
    for (Owned* pipe : {&output, &errors}) {
      if (!pipe->open()) continue;
      const Got got =
          ReadAvailable(pipe->get(), pipe == &output ? end.output : end.errors, run.outputLimit);
      if (got == Got::End) pipe->Close();
      moved = moved || got != Got::Nothing;
    }
    if (!ended && WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(child.process.get(), &code);
      // Whatever it started goes with it, so that the pipes reach their end.
      TerminateJobObject(child.job.get(), 1);
      ended = true;
      moved = true;
      end.how = CommandEnd::How::Exited;
      end.code = static_cast<int>(code);
    }
    if (ended && !output.open() && !errors.open()) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (moved) {
      pause = 1;
      continue;
    }
    // Nothing came: a pause that the child's end cuts short, longer while nothing comes.
    const DWORD wait = static_cast<DWORD>(std::min<long long>(pause, left.count()));
    if (ended) {
      Sleep(wait);
    } else {
      WaitForSingleObject(child.process.get(), wait);
    }
    pause = std::min<DWORD>(pause * 2, 16);
  }
  if (!ended) {
    TerminateJobObject(child.job.get(), 1);
    WaitForSingleObject(child.process.get(), 5000);
    end.how = CommandEnd::How::TimedOut;
    end.code = 0;
    // What the job wrote before it was killed.
    for (Owned* pipe : {&output, &errors}) {
      for (int reads = 0; pipe->open() && reads < 16; ++reads) {
        if (ReadAvailable(pipe->get(), pipe == &output ? end.output : end.errors,
                          run.outputLimit) != Got::Some) {
          break;
        }
      }
    }
  }
  CrashPoint("acting on the command's end");
  return end;
}

std::vector<std::string> CommandBaseEnvironment() {
  static constexpr std::string_view kNames[] = {"PATH",    "SystemRoot", "SystemDrive", "windir",
                                                "ComSpec", "PATHEXT",    "TEMP",        "TMP"};
  std::vector<std::string> entries;
  char* block = GetEnvironmentStringsA();
  if (!block) return entries;
  for (const std::string_view name : kNames) {
    for (const char* entry = block; *entry; entry += std::char_traits<char>::length(entry) + 1) {
      const std::string_view text(entry);
      const auto equals = text.find('=', 1);
      if (equals == name.size() &&
          std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
            const auto lower = [](char c) {
              return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
            };
            return lower(a) == lower(b);
          })) {
        entries.emplace_back(text);
        break;
      }
    }
  }
  FreeEnvironmentStringsA(block);
  return entries;
}

}  // namespace platform
