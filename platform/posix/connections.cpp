// The FastCGI responder's connections: its standard input as a listening socket, and the
// connections accepted on it, read and written with a bound on how long the peer may stall.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/posix/internal.h"

namespace platform {
namespace {
// The errors after which the next accept may well succeed: a full descriptor table, memory or
// buffers short for a while, and the network errors that Linux reports through accept for the
// connection being accepted (accept(2)).
bool Passes(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

Failure AcceptFailure(int error) {
  const Failure translated = ErrnoFailure(error);
  return Failure(translated.number(), translated.description(),
                 std::generic_category().message(error));
}
}  // namespace

bool StandardInputIsListener() {
  // Asked of a socket only, so that a CGI request makes no network call at all.
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

std::optional<Handle> AcceptConnection(Handle listener,
                                       const std::function<void(const Failure&)>& passing) {
  // A worker's retire request is let in only while it waits here, so that it never cuts a
  // connection short; it ends the wait (EINTR).
  const RetireWindow window;
  bool told = false;
  for (;;) {
    if (retireRequested) return std::nullopt;
    const int connection = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) return connection;
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // A listener that its manager left non-blocking is waited on instead.
      pollfd p{static_cast<int>(listener), POLLIN, 0};
      poll(&p, 1, -1);
    } else if (Passes(error)) {
      if (!told) passing(AcceptFailure(error));
      told = true;
      // A full table leaves the connection in the queue and the listener readable: a pause, not
      // a wait on the listener, keeps the loop from spinning.
      poll(nullptr, 0, 1000);
    } else if (error != EINTR && error != ECONNABORTED) {
      throw AcceptFailure(error);
    }
  }
}

void CloseConnection(Handle, Handle connection) { close(static_cast<int>(connection)); }

ConnectionRead ReadConnection(Handle connection, char* buffer, std::size_t n,
                              std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t count = ReadWithin(connection, buffer, n, timeout);
  // ReadWithin gives 0 at once at the end or after a held signal, and only after timeout when
  // nothing came.
  return {count,
          count == 0 && heldSignal == 0 && std::chrono::steady_clock::now() - start >= timeout};
}

Delivery WriteConnection(Handle connection, std::string_view bytes,
                         std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(connection);
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Delivery::Broken;
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) return Delivery::TimedOut;
    if (ready < 0 && errno != EINTR) return Delivery::Broken;
  }
  return Delivery::Whole;
}

}  // namespace platform
