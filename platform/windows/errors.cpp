// The system's errors as the program's failures.

#include "platform/windows/internal.h"

namespace platform {
// Sorts Windows error codes into the program's smaller set of failures, several codes often
// sharing one. Both functions return the failure and leave throwing to the caller, who may clean
// up first.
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
    // A file held open or locked by another process counts as denied, just like missing rights.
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

// Call it straight after the failed call: any later API call, even a cleanup, may overwrite the
// thread's last error.
Failure LastFailure() { return ErrorFailure(GetLastError()); }

}  // namespace platform
