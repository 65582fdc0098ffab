// The standard streams: the request body read with a deadline, the answer written.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/internal.h"

namespace platform {
Handle StandardInput() { return STDIN_FILENO; }

Handle StandardOutput() { return STDOUT_FILENO; }

Handle StandardError() { return STDERR_FILENO; }

std::size_t Read(Handle input, char* buffer, std::size_t n) {
  for (;;) {
    // After a held termination signal only the bytes that have already arrived are taken.
    if (heldSignal != 0) {
      pollfd p{static_cast<int>(input), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return 0;
    }
    const ssize_t got = read(static_cast<int>(input), buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

namespace {
// Waits until input brings something, at most timeout: false when nothing came in time or a held
// termination signal has arrived. The signals are blocked but while the wait lasts, so that one
// arriving just before it still ends it.
bool WaitForInput(int input, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  const SignalBlock block;
  pollfd p{input, POLLIN, 0};
  while (heldSignal == 0) {
    const auto left = std::max(std::chrono::nanoseconds::zero(),
                               std::chrono::nanoseconds(end - std::chrono::steady_clock::now()));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((left - seconds).count())};
    const int ready = ppoll(&p, 1, &wait, &block.Saved());
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
  return false;
}
}  // namespace

std::size_t ReadWithin(Handle input, char* buffer, std::size_t n,
                       std::chrono::milliseconds timeout) {
  return WaitForInput(static_cast<int>(input), timeout) ? Read(input, buffer, n) : 0;
}

void WidenInputPipe(Handle input, std::size_t bytes) {
#if defined(F_SETPIPE_SZ)
  const int fd = static_cast<int>(input);
  const int now = fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && static_cast<std::size_t>(now) < bytes) {
    fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
  }
#else
  static_cast<void>(input);
  static_cast<void>(bytes);
#endif
}

void Write(Handle output, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(static_cast<int>(output), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace platform
