#include "app/resumable/exchange.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/resumable/cors.h"
#include "cgi/output.h"
#include "cgi/text.h"

std::string StatusText(int status) {
  constexpr std::array<std::pair<int, std::string_view>, 16> kReasons = {{
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {409, "Conflict"},
      {410, "Gone"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {415, "Unsupported Media Type"},
      {423, "Locked"},
      {460, "Checksum Mismatch"},
      {500, "Internal Server Error"},
      {507, "Insufficient Storage"},
  }};
  const auto found = std::find_if(kReasons.begin(), kReasons.end(),
                                  [&](const auto& reason) { return reason.first == status; });
  return std::to_string(status) + " " +
         std::string(found == kReasons.end() ? std::string_view("Error") : found->second);
}

void SendProtocolResponse(int status, const std::vector<std::string>& headers,
                          std::string_view message) {
  std::vector<std::string> lines = {"Status: " + StatusText(status), "Tus-Resumable: 1.0.0"};
  lines.insert(lines.end(), headers.begin(), headers.end());
  const auto cors = CorsHeaders();
  lines.insert(lines.end(), cors.begin(), cors.end());
  if (status >= 400) lines.push_back("Content-Type: text/plain");
  SendHeaderLines(lines);
  if (status >= 400) Send(message.empty() ? StatusText(status) : message);
}
