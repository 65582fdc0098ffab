#include "cgi/fastcgi/responder.h"

#include "cgi/fastcgi/connection.h"
#include "cgi/fastcgi/request_io.h"
#include "cgi/request_end.h"
#include "cgi/request_state.h"
#include "platform/platform.h"

namespace {
void ServeConnection(fastcgi::Connection& connection, const Application& app) {
  while (auto variables = connection.NextRequest()) {
    CarryRequestsOver(&connection, std::move(*variables));
    try {
      RunRequest(app);
    } catch (const RequestEnded&) {
      // The request has sent END_REQUEST.
    }
    // What it held goes now, not with the next request: an idle process holds no request's
    // memory, files or termination hold.
    ResetRequestState();
    CarryRequestsOver(nullptr);
    if (!connection.KeepConnection()) return;
  }
}

void Complain(const Failure& failure) {
  platform::Write(platform::StandardError(),
                  "Parcelgate: FastCGI connection closed: " + failure.description() + " (" +
                      failure.detail() + ")\n");
}
}  // namespace

void ServeFastCgi(const Application& app) {
  const platform::Handle listener = platform::StandardInput();
  for (;;) {
    platform::Handle socket = 0;
    try {
      socket = platform::AcceptConnection(listener);
    } catch (const Failure& failure) {
      Complain(failure);
      platform::EndProcess(1);
    }
    fastcgi::Connection connection(socket);
    try {
      ServeConnection(connection, app);
    } catch (const Failure& failure) {
      CarryRequestsOver(nullptr);
      Complain(failure);
    }
    platform::CloseConnection(listener, socket);
  }
}
