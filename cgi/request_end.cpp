#include "cgi/request_end.h"

#include "cgi/body_input.h"
#include "cgi/request_log.h"
#include "platform/platform.h"

void EndRequest(int status) {
  WriteLogLine();
  platform::RemoveRegisteredFiles();
  DiscardUnreadBody();
  platform::EndProcess(status);
}
