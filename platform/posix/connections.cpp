// The FastCGI responder's connections: its standard input as a listening socket, and the
// connections accepted on it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/internal.h"

namespace platform {

bool StandardInputIsListener() {
  // Asked of a socket only, so that a CGI request makes no network call at all.
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

Handle AcceptConnection(Handle listener) {
  for (;;) {
    const int connection = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return connection;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A listener that its manager left non-blocking is waited on instead.
      pollfd p{static_cast<int>(listener), POLLIN, 0};
      poll(&p, 1, -1);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      throw ErrnoFailure(errno);
    }
  }
}

void CloseConnection(Handle, Handle connection) { close(static_cast<int>(connection)); }

}  // namespace platform
