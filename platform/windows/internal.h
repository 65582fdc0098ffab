// What the Windows files of the platform layer share: errors translated into failures, the lock
// and the removal register that the console control handler empties, and the file primitives
// that more than one concern uses. Not part of the layer's interface, which is
// platform/platform.h. Byte text crosses the seam through the ANSI (...A) forms of the API, so
// that each character stays one byte in the system code page.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// windows.h maps these names onto its own ANSI or wide functions; here they are the platform's.
#undef CreateDirectory
#undef DeleteFile

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crash_point.h"
#include "platform/platform.h"

namespace platform {

inline constexpr DWORD kBlock = 1 << 20;

inline HANDLE AsHandle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
inline Handle FromHandle(HANDLE handle) { return reinterpret_cast<Handle>(handle); }

// The failure for a system error code.
Failure ErrorFailure(DWORD error);
Failure LastFailure();

// The registers are changed by the program's thread and read by the console control handler,
// which the system runs on a thread of its own. Never destroyed: the handler may still hold it
// while the process ends.
CRITICAL_SECTION& RegisterLock();

class Locked {
 public:
  Locked() { EnterCriticalSection(&RegisterLock()); }
  ~Locked() { LeaveCriticalSection(&RegisterLock()); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

std::vector<std::string>& RemovalRegister();
void DeleteRegistered();

// Writes all the bytes; each call passes a stop point when the handle is a file of the file
// system rather than a standard handle.
void WriteAll(HANDLE file, std::string_view bytes, bool fileSystem);
HANDLE OpenForReading(const std::string& path);
// The path is left on disk and in the register for the caller to settle. Shared for deletion,
// so that the register can remove a file that is still open; it goes with its last handle.
HANDLE CreateExclusive(const std::string& path);
void RemoveQuietly(const std::string& path);
// The seconds since 1970 of a file time.
std::int64_t SecondsSince1970(const FILETIME& time);

}  // namespace platform
