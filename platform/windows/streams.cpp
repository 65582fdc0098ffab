// The standard streams: the request body read with a deadline, the answer written.
#include <algorithm>

#include "platform/windows/internal.h"

namespace platform {
Handle StandardInput() { return FromHandle(GetStdHandle(STD_INPUT_HANDLE)); }

Handle StandardOutput() { return FromHandle(GetStdHandle(STD_OUTPUT_HANDLE)); }

Handle StandardError() { return FromHandle(GetStdHandle(STD_ERROR_HANDLE)); }

std::size_t Read(Handle input, char* buffer, std::size_t n) {
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(n, kBlock));
  if (!ReadFile(AsHandle(input), buffer, wanted, &got, nullptr)) return 0;
  return got;
}

std::size_t ReadWithin(Handle input, char* buffer, std::size_t n,
                       std::chrono::milliseconds timeout) {
  const HANDLE handle = AsHandle(input);
  // A pipe cannot be waited on with a time limit: it is asked until bytes lie in it. A broken
  // pipe fails the question, and the read then reports the end.
  if (GetFileType(handle) == FILE_TYPE_PIPE) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    DWORD available = 0;
    while (PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) && available == 0) {
      if (std::chrono::steady_clock::now() >= end) return 0;
      Sleep(5);
    }
  }
  return Read(input, buffer, n);
}

void WidenInputPipe(Handle, std::size_t) {}

void Write(Handle output, std::string_view bytes) {
  try {
    WriteAll(AsHandle(output), bytes, false);
  } catch (const Failure&) {
    // A client that went away leaves nobody to tell.
  }
}

}  // namespace platform
