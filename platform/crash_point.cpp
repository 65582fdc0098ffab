// The stop points of the crash build (platform/crash_point.h), compiled into it alone.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>

#include "platform/crash_point.h"
#include "platform/platform.h"

namespace platform {
namespace {
// The exit status of a stop, which no other end of the program gives.
constexpr int kStopStatus = 86;

// Read before main, so that a point passed in a signal handler reads nothing.
const long stopAt = [] {
  const char* text = std::getenv("PARCELGATE_CRASH_AT");
  return text ? std::strtol(text, nullptr, 10) : 0L;
}();
long passed = 0;

// "parcelgate_crash: stop N before CALL" on standard error, written without allocating, for the
// same reason.
void Report(const char* call) {
  char digits[24];
  char* const end = digits + sizeof digits;
  char* first = end;
  for (long rest = passed; first == end || rest > 0; rest /= 10) {
    *--first = static_cast<char>('0' + rest % 10);
  }
  const Handle err = StandardError();
  Write(err, "parcelgate_crash: stop ");
  Write(err, {first, static_cast<std::size_t>(end - first)});
  Write(err, " before ");
  Write(err, call);
  Write(err, "\n");
}
}  // namespace

void CrashPoint(const char* call) {
  if (++passed != stopAt) return;
  Report(call);
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), kStopStatus);
#else
  _exit(kStopStatus);
#endif
}

}  // namespace platform
