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

Handle AcceptConnection(Handle listener) {
  if (!ConnectNamedPipe(AsHandle(listener), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    throw LastFailure();
  }
  return listener;
}

void CloseConnection(Handle listener, Handle) {
  FlushFileBuffers(AsHandle(listener));
  DisconnectNamedPipe(AsHandle(listener));
}

}  // namespace platform
