// The system's errors as the program's failures.
#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/internal.h"

namespace platform {
// Turns errno values into the program's failures, using the path, when one is given, to tell a
// missing directory from a missing file.
bool ParentExists(const std::string& path) {
  const auto slash = path.rfind('/');
  // A bare name lies in the current directory, which is taken to exist.
  if (slash == std::string::npos) return true;
  // For "/x" the substring would be empty, so the root is named explicitly.
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Failure ErrnoFailure(int error, const std::string& path) {
  switch (error) {
    case ENOENT:
      // For "a/b.txt", a missing "a" gives kPathNotFound; otherwise, or without a path, the result
      // is kFileNotFound.
      return Failure(!path.empty() && !ParentExists(path) ? failure::kPathNotFound
                                                          : failure::kFileNotFound);
    case ENOTDIR: return Failure(failure::kPathNotFound);
    case EEXIST: return Failure(failure::kFileAlreadyExists);
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return Failure(failure::kDiskFull);
    case EACCES:
    case EPERM:
    case EROFS: return Failure(failure::kPermissionDenied);
    case ENAMETOOLONG: return Failure(failure::kBadFileName);
    case EIO: return Failure(failure::kDeviceIoError);
    case ENOMEM: return Failure(failure::kOutOfMemory);
    case EBADF: return Failure(failure::kBadFileName);
    default: return Failure(failure::kPathFileAccessError);
  }
}
}  // namespace platform
