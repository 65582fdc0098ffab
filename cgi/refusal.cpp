#include "cgi/refusal.h"

#include "cgi/output.h"
#include "cgi/request_end.h"
#include "cgi/request_log.h"
#include "cgi/status_text.h"
#include "platform/platform.h"

std::vector<std::string> RefusalPageLines(std::string_view what, std::string_view rule) {
  return {"<html><head><title>Upload refused</title></head><body>", "<h2>Upload refused</h2>",
          "<p>" + std::string(what) + "</p>", "<p>" + std::string(rule) + "</p>", "</body></html>"};
}

void EndWithRefusal(int status, const std::vector<std::string>& page) {
  // The temporary files go before anything is written, so none outlives a refused request.
  platform::CloseAllFiles();
  platform::RemoveRegisteredFiles();
  RecordOutcome("refused");
  SendHeaderLines({"Status: " + StatusText(status), "Content-type: text/html"});
  for (const std::string& line : page) Send(line);
  EndRequest(0);
}
