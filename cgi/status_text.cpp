/*
 * Turns a status code into the text sent for it: a linear search through a fixed table finds the
 * phrase, and StatusText writes the number before it, with a general word standing in for codes
 * outside the table.
 */
#include "cgi/status_text.h"

#include <algorithm>
#include <array>
#include <utility>

std::optional<std::string_view> ReasonPhrase(int status) {
  // The row count is part of the type: raise it with each new row, since a number too small does
  // not compile and one too large adds rows for status 0.
  constexpr std::array<std::pair<int, std::string_view>, 21> kReasons = {{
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
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {507, "Insufficient Storage"},
      {511, "Network Authentication Required"},
  }};
  const auto found = std::find_if(kReasons.begin(), kReasons.end(),
                                  [&](const auto& reason) { return reason.first == status; });
  if (found == kReasons.end()) return std::nullopt;
  // The array ends with the call, but the view points at a string literal, which lives as long as
  // the program.
  return found->second;
}

std::string StatusText(int status) {
  return std::to_string(status) + " " + std::string(ReasonPhrase(status).value_or("Error"));
}
