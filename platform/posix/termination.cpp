// The termination signals and the register of files to remove when one ends the process.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/crash_point.h"
#include "platform/posix/internal.h"

namespace platform {
namespace {
// Runs inside the signal handler too, so it only unlinks: the strings stay allocated and listed,
// since free is not async-signal-safe.
void UnlinkRegistered() {
  for (char* path : RemovalRegister()) {
    CrashPoint("unlink");
    unlink(path);
  }
}

// While the termination is held, the handler only records the signal that arrives.
volatile sig_atomic_t terminationHeld = 0;
}  // namespace

volatile sig_atomic_t heldSignal = 0;

std::vector<char*>& RemovalRegister() {
  static std::vector<char*> paths;
  return paths;
}

bool Registered(const std::string& path) {
  const auto& paths = RemovalRegister();
  return std::any_of(paths.begin(), paths.end(), [&](const char* p) { return path == p; });
}

namespace {
void OnTermination(int signal) {
  if (terminationHeld) {
    // A later signal overwrites an earlier one: SIGHUP, then SIGTERM, leaves SIGTERM to be acted
    // on at release.
    heldSignal = signal;
    return;
  }
  UnlinkRegistered();
  ::signal(signal, SIG_DFL);
  // Within the handler this signal is blocked, so the raised one stays pending and ends the
  // process when the handler returns.
  raise(signal);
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

void UnregisterForRemoval(const std::string& path) {
  SignalBlock block;
  auto& paths = RemovalRegister();
  const auto at =
      std::find_if(paths.begin(), paths.end(), [&](const char* p) { return path == p; });
  if (at == paths.end()) return;
  // Taken before the erase, which invalidates the iterator; entries must come from malloc or
  // strdup to suit free.
  char* p = *at;
  paths.erase(at);
  std::free(p);
}

void RemoveRegisteredFiles() {
  // Held until the list is cleared, or the handler could walk freed strings.
  SignalBlock block;
  UnlinkRegistered();
  for (char* p : RemovalRegister()) std::free(p);
  RemovalRegister().clear();
}

void HoldTermination() { terminationHeld = 1; }

// A forked worker inherits the manager's hold, under which SIGTERM would only be recorded.
void ForgetHeldTermination() {
  terminationHeld = 0;
  heldSignal = 0;
}

bool TerminationRequested() { return heldSignal != 0; }

void ReleaseTermination() {
  // Cleared first, or OnTermination would merely record the signal again.
  terminationHeld = 0;
  if (heldSignal != 0) OnTermination(heldSignal);
}

}  // namespace platform
