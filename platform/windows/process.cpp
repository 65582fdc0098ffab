// The process and what it was started with: environment, path, arguments, temporary folder,
// the companion it starts, its clock and its end.
#include <algorithm>

#include "platform/windows/internal.h"

namespace platform {
namespace {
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
}  // namespace

std::string EnvironmentEntry(int position) {
  const auto& entries = Environment();
  if (position < 1 || position > static_cast<int>(entries.size())) return {};
  return entries[static_cast<std::size_t>(position - 1)];
}

unsigned long ProcessId() { return GetCurrentProcessId(); }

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

std::int64_t UnixTime() {
  FILETIME now{};
  // The precise clock, as on POSIX: the plain one moves in steps of about 15 ms, and an expiry
  // announced for a second would not have passed at its start.
  GetSystemTimePreciseAsFileTime(&now);
  return SecondsSince1970(now);
}

}  // namespace platform
