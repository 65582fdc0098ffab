// The operator's log line: key=value fields (logfmt) that no client text can break or forge.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct LogField {
  std::string_view key;
  std::string value;
};

// value as it stands in a log line: bare when it is printable ASCII without blank, quote, "=" or
// backslash; otherwise in double quotes, with \" \\ \n \r \t and \xHH for every other byte below
// 0x20 or from 0x7F on. The empty value is "".
std::string LogValue(std::string_view value);
// The fields as key=value, separated by one blank, without a line end.
std::string LogLine(const std::vector<LogField>& fields);
// A moment as the log line's time field: UTC, ISO 8601 with milliseconds
// (2026-12-22T07:06:57.525Z), which sorts as text and matches other logs' UTC times.
std::string LogTime(std::chrono::system_clock::time_point moment);
