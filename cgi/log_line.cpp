/*
 * Builds one log line from key and value pairs and formats its time stamp. LogLine passes each
 * value through LogValue, which quotes and escapes whatever could end the line or look like
 * another field. Keys are written as given, so callers must supply plain ones.
 */
#include "cgi/log_line.h"

#include <algorithm>
#include <cstdio>

namespace {
bool Bare(unsigned char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '=' && c != '\\'; }

void AppendEscaped(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
    return;
  }
  // Works on single bytes, so a UTF-8 letter stored as C3 A9 comes out as \xc3\xa9. The unsigned
  // type keeps c >> 4 within 0 to 15 as an index.
  out.append("\\x").append(1, kHex[c >> 4]).append(1, kHex[c & 0xF]);
}
}  // namespace

std::string LogValue(std::string_view value) {
  if (!value.empty() && std::all_of(value.begin(), value.end(),
                                    [](char c) { return Bare(static_cast<unsigned char>(c)); })) {
    return std::string(value);
  }
  std::string out = "\"";
  for (const char c : value) AppendEscaped(out, static_cast<unsigned char>(c));
  out += '"';
  return out;
}

std::string LogLine(const std::vector<LogField>& fields) {
  std::string line;
  for (const LogField& field : fields) {
    if (!line.empty()) line += ' ';
    line.append(field.key).append("=").append(LogValue(field.value));
  }
  return line;
}

std::string LogTime(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // Rounding down, not toward zero, puts moments before 1970 on the right day too and keeps millis
  // - day from going negative.
  const auto millis = floor<milliseconds>(moment);
  const sys_days day = floor<days>(millis);
  const year_month_day date{day};
  const hh_mm_ss clock{millis - day};
  char text[32];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}
