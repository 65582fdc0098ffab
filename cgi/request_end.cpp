#include "cgi/request_end.h"

#include "cgi/body_input.h"
#include "cgi/request_io.h"
#include "cgi/request_log.h"
#include "platform/platform.h"

void EndRequest(int status) {
  WriteLogLine();
  platform::RemoveRegisteredFiles();
  FlushOutput();
  DiscardUnreadBody();
  if (fastcgi::Connection* connection = RequestConnection()) {
    connection->EndRequest(static_cast<std::uint32_t>(status));
    throw RequestEnded{status};
  }
  platform::EndProcess(status);
}
