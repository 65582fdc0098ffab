/*
 * Gathers the whole response head in one list and sends it before the body; CorsHeaders adds
 * nothing when the origin is not allowed.
 */
#include "app/resumable/exchange.h"

#include "app/resumable/cors.h"
#include "cgi/output.h"
#include "cgi/status_text.h"

void SendProtocolResponse(int status, const std::vector<std::string>& headers,
                          std::string_view message) {
  std::vector<std::string> lines = {"Status: " + StatusText(status), "Tus-Resumable: 1.0.0"};
  lines.insert(lines.end(), headers.begin(), headers.end());
  const auto cors = CorsHeaders();
  lines.insert(lines.end(), cors.begin(), cors.end());
  if (status >= 400) lines.push_back("Content-Type: text/plain");
  SendHeaderLines(lines);
  // Without a message, the status text is the body.
  if (status >= 400) Send(message.empty() ? StatusText(status) : message);
}
