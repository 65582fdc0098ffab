#include "fuzz/fuzz_request.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cgi/request_state.h"

namespace {
// What platform::EndProcess throws in the fuzz build.
struct RequestEnded {
  int status;
};

int DevNull() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

int StandardInputFile() {
  static const int fd = memfd_create("parcelgate-stdin", MFD_CLOEXEC);
  return fd;
}
}  // namespace

// The fuzz targets link with -Wl,--wrap for platform::EndProcess, so that every call to it
// lands here: the request unwinds to EndsRequest and the fuzzing process goes on.
extern "C" [[noreturn]] void __wrap__ZN8platform10EndProcessEi(int status) {
  throw RequestEnded{status};
}

namespace fuzz {

void ResetRequest() {
  platform::CloseAllFiles();
  State.Reset();
  State.InputHandle = StandardInputFile();
  State.OutputHandle = DevNull();
}

bool EndsRequest(const std::function<void()>& step) {
  try {
    step();
    return false;
  } catch (const RequestEnded&) {
    return true;
  }
}

void LoadStandardInput(std::string_view bytes) {
  const int fd = StandardInputFile();
  Require(ftruncate(fd, 0) == 0, "ftruncate of standard input");
  Require(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
          "write of standard input");
  Require(lseek(fd, 0, SEEK_SET) == 0, "rewind of standard input");
}

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace fuzz
