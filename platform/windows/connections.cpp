// The FastCGI responder's connections: its standard input as the server end of a named pipe,
// and the clients connected to it one after the other.
#include "platform/windows/internal.h"

namespace platform {

bool StandardInputIsListener() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE || GetFileType(input) != FILE_TYPE_PIPE) {
    return false;
  }
  DWORD flags = 0;
  if (!GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr) || !(flags & PIPE_SERVER_END)) {
    return false;
  }
  // The read end of a CGI program's anonymous pipe is a server end too, but one with a client
  // from the start. IIS names its pipe in _FCGI_X_PIPE_, since its client may already be there.
  if (GetEnvironmentVariableA("_FCGI_X_PIPE_", nullptr, 0) != 0) return true;
  DWORD available = 0;
  return !PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) &&
         GetLastError() == ERROR_PIPE_LISTENING;
}

std::optional<Handle> AcceptConnection(Handle listener,
                                       const std::function<void(const Failure&)>& passing) {
  bool told = false;
  for (;;) {
    if (ConnectNamedPipe(AsHandle(listener), nullptr)) return listener;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return listener;
    if (error == ERROR_NO_DATA) {
      // A client that opened the pipe and closed it again before it was connected: the pipe is
      // disconnected and listened on again.
      DisconnectNamedPipe(AsHandle(listener));
      continue;
    }
    const Failure failure = ErrorFailure(error);
    if (error != ERROR_NOT_ENOUGH_MEMORY && error != ERROR_OUTOFMEMORY &&
        error != ERROR_NO_SYSTEM_RESOURCES) {
      throw failure;
    }
    if (!told) passing(failure);
    told = true;
    Sleep(1000);
  }
}

void CloseConnection(Handle listener, Handle) {
  FlushFileBuffers(AsHandle(listener));
  DisconnectNamedPipe(AsHandle(listener));
}

ConnectionRead ReadConnection(Handle connection, char* buffer, std::size_t n,
                              std::chrono::milliseconds) {
  return {Read(connection, buffer, n), false};
}

Delivery WriteConnection(Handle connection, std::string_view bytes, std::chrono::milliseconds) {
  try {
    WriteAll(AsHandle(connection), bytes, false);
    return Delivery::Whole;
  } catch (const Failure&) {
    return Delivery::Broken;
  }
}

}  // namespace platform
