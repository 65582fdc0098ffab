#include "cgi/fastcgi/responder.h"

#include "cgi/fastcgi/connection.h"
#include "cgi/fastcgi/pool.h"
#include "cgi/fastcgi/request_io.h"
#include "cgi/request_end.h"
#include "cgi/request_state.h"
#include "cgi/settings.h"
#include "platform/platform.h"

namespace {
// Whatever way a request leaves, what it held goes now, not with the next request: an idle
// process holds no request's memory, files or termination hold.
class RequestScope {
 public:
  RequestScope(fastcgi::Connection& connection, std::vector<std::string> variables) {
    CarryRequestsOver(&connection, std::move(variables));
  }
  ~RequestScope() {
    ResetRequestState();
    CarryRequestsOver(nullptr);
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
};

void Complain(std::string_view what, const Failure& failure) {
  platform::Write(platform::StandardError(), "Parcelgate: FastCGI " + std::string(what) + ": " +
                                                 failure.description() + " (" + failure.detail() +
                                                 ")\n");
}

void ServeConnection(fastcgi::Connection& connection, const Application& app) {
  while (auto variables = connection.NextRequest()) {
    try {
      const RequestScope scope(connection, std::move(*variables));
      RunRequest(app);
    } catch (const RequestEnded&) {
      // The request has sent END_REQUEST.
    }
    if (!connection.KeepConnection()) break;
  }
  if (connection.Trouble()) Complain("connection closed", *connection.Trouble());
}

// Answers connection after connection until the manager asks this worker to retire: 0 then.
int ServeConnections(const Application& app) {
  const platform::Handle listener = platform::StandardInput();
  for (;;) {
    std::optional<platform::Handle> socket;
    try {
      socket = platform::AcceptConnection(listener, [](const Failure& failure) {
        Complain("accept failed, retried every second", failure);
      });
    } catch (const Failure& failure) {
      Complain("listener failed", failure);
      platform::EndProcess(1);
    }
    if (!socket) return 0;
    platform::ReportToManager(true);
    // Read as each connection comes, so that a change of the settings file reaches the next.
    fastcgi::Connection connection(*socket, FastCgiTimeout());
    try {
      ServeConnection(connection, app);
    } catch (const Failure& failure) {
      Complain("connection closed", failure);
    }
    platform::CloseConnection(listener, *socket);
    platform::ReportToManager(false);
  }
}
}  // namespace

void ServeFastCgi(const Application& app) {
  const auto serve = [&app] { return ServeConnections(app); };
  if (const std::optional<int> bound = WorkerBound()) ManageWorkers(*bound, serve);
  platform::EndProcess(serve());
}
