// Console control events, the Windows termination signals, and the register of files to remove
// when one ends the process.

#include <algorithm>

#include "platform/windows/internal.h"

namespace platform {
CRITICAL_SECTION& RegisterLock() {
  static CRITICAL_SECTION* lock = [] {
    auto* section = new CRITICAL_SECTION;
    InitializeCriticalSection(section);
    return section;
  }();
  return *lock;
}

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

namespace {
// The console's equivalent of a termination signal: the registered files go, and the lock stays
// held so that nothing new is registered while the default handler ends the process.
BOOL WINAPI OnConsoleControl(DWORD) {
  EnterCriticalSection(&RegisterLock());
  DeleteRegistered();
  return FALSE;
}
}  // namespace

void PrepareProcess() {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  // A drive without media fails the call instead of asking the absent user in a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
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

void HoldTermination() {}

bool TerminationRequested() { return false; }

void ReleaseTermination() {}

}  // namespace platform
