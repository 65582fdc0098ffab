// What the POSIX files of the platform layer share: errors translated into failures, the block of
// the termination signals, the removal register that the signal handler empties, and the file
// primitives that more than one concern uses. Not part of the layer's interface, which is
// platform/platform.h.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Whether the directory that would hold path exists.
bool ParentExists(const std::string& path);
// The failure for a system error met on path.
Failure ErrnoFailure(int error, const std::string& path = {});

// Signals that end the process are held off while the registers change, so the handler always
// sees a consistent list.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  // The mask from before the block, under which the signals reach their handler.
  const sigset_t& Saved() const { return saved_; }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t saved_;
};

// Paths kept as C strings, ready for unlink in a signal handler.
std::vector<char*>& RemovalRegister();
bool Registered(const std::string& path);
// A termination signal that arrived while the termination was held; 0 when none did.
extern volatile sig_atomic_t heldSignal;
// A new worker starts with nothing held and nothing recorded.
void ForgetHeldTermination();
// Set in a worker once its manager asked it to retire.
extern volatile sig_atomic_t retireRequested;
// While it lives, a worker's retire request reaches it (it is blocked otherwise); nothing in a
// process that no manager started.
class RetireWindow {
 public:
  RetireWindow();
  ~RetireWindow();
  RetireWindow(const RetireWindow&) = delete;
  RetireWindow& operator=(const RetireWindow&) = delete;
};

// Writes all the bytes to fd; a failure of the system is raised as a failure on path.
void WriteAll(int fd, std::string_view bytes, const std::string& path);
int OpenForReading(const std::string& path);
// Reads fd in blocks of blockSize from where it stands, giving each to take, until its end or
// until take says false; then closes it. A system error closes it too and is raised on path.
void ReadBlocks(int fd, const std::string& path, std::size_t blockSize,
                const std::function<bool(std::string_view)>& take);
// The path is left on disk and in the register for the caller to settle.
int CreateExclusive(const std::string& path, mode_t mode, int extraFlags);
void RemoveQuietly(const std::string& path);
// The mode of a file that this process creates with 0666.
mode_t NewFileMode();
void Flush(int fd, const std::string& path);
void FlushDirectoryOf(const std::string& path);
// Gives the whole file at fresh the name target, failing with 58 when target exists, and drops
// the name fresh: a hard link, or an exclusive rename where the file system has no links. The
// copy is made under fresh first, so that a process killed part way never leaves a partial file
// under a kept name.
void PlaceExclusively(const std::string& fresh, const std::string& target);

}  // namespace platform
