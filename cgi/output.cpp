#include "cgi/output.h"

#include <string>

#include "cgi/error_trap.h"
#include "cgi/fastcgi/request_io.h"
#include "cgi/request_end.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/status_text.h"

void Send(std::string_view line) {
  Trap("Send", [&] {
    std::string bytes;
    bytes.reserve(line.size() + 2);
    bytes.append(line).append("\r\n");
    WriteOutput(State.OutputHandle, bytes);
  });
}

void SendHeader() { SendHeaderLines({"Content-type: text/html"}); }

void SendHeaderLines(const std::vector<std::string>& lines) {
  Trap("SendHeader", [&] {
    if (State.HeaderSent) return;
    for (const std::string& line : lines) Send(line);
    Send("");
    State.HeaderSent = true;
  });
}

void SendErrorPage(std::string_view info) {
  // A failure while the page itself is written would start it again: end at once instead.
  if (State.ErrorPageStarted) EndRequest(1);
  State.ErrorPageStarted = true;
  RecordOutcome("error");
  // The decoder's pages go on with the client's bytes after a <br>: the log keeps the message.
  RecordErrorText(info.substr(0, info.find("<br>")));
  if (State.Settings.ErrorStatus) {
    SendHeaderLines(
        {"Status: " + StatusText(*State.Settings.ErrorStatus), "Content-type: text/html"});
  }
  SendHeader();
  Send("<html><head><title>Error</title>");
  Send("A server error has occurred.<br>");
  Send("<b>Function:</b>" + State.ErrorProc + "<br>");
  Send(std::string("<b>Error info:</b>").append(info));
  Send("<i>Please</i> note what you were doing when this problem occurred, ");
  Send("so we can identify and correct it.  Write down the Web page you were using, ");
  Send("any data you may have entered into a form or search box, and ");
  Send("anything else that may help us duplicate the problem.  Then contact ");
  Send("Tolvane.");
  Send("</body></html>");
  EndRequest(1);
}
