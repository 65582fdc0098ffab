#include "cgi/request_end.h"

#include "cgi/body_input.h"
#include "cgi/fastcgi/request_io.h"
#include "cgi/request_log.h"
#include "platform/platform.h"

void EndRequest(int status) {
  fastcgi::Connection* connection = RequestConnection();
  if (connection && connection->Aborted()) RecordOutcome("aborted");
  WriteLogLine();
  // Closed before they are removed, so that nothing of the request's files is held while the
  // body drains (on Windows a removal waits for the last handle).
  platform::CloseAllFiles();
  platform::RemoveRegisteredFiles();
  // Over FastCGI the answer is whole with END_REQUEST, whatever becomes of the body: a server that
  // stops passing the body on once it has the answer (nginx without request buffering) must not
  // wait for the drain.
  if (connection) connection->EndRequest(static_cast<std::uint32_t>(status));
  // The answer is out: a termination signal held while the request ran (a resumable PATCH) ends
  // the process now.
  platform::ReleaseTermination();
  DiscardUnreadBody();
  if (connection) throw RequestEnded{status};
  platform::EndProcess(status);
}
