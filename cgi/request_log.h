// What the operator's log line of a request tells. Whoever knows a piece of it records it while
// the request runs; the line is written once, when the request ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure.h"

struct RequestRecord {
  std::string Outcome;  // how the request ended; empty until someone records it
  std::optional<std::int32_t> Key;
  std::optional<std::int64_t> Bytes;
  std::string FileName;  // the client's file name as it came
  std::optional<int> ErrorNumber;
  std::string ErrorReason;  // the failure's description, with its detail for the log alone
  std::string Limit;
  std::string Rule;         // the [accept] or [check] setting that refused the file
  std::string CheckErrors;  // what the site's check wrote to its standard error, bounded
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  bool Written = false;  // the line is out
};

// Outcomes in use: "form", "kept", "success-page" (the application), "unhandled" (the
// lifecycle), "error" (the error page), "refused" (a limit). The resumable mode records
// "resumable-options", "resumable-created", "resumable-offset" (a HEAD), "resumable-stored" (a
// PATCH), "resumable-kept" (the hand-off), "resumable-deleted", "resumable-rejected" (any other
// refusal of the protocol) and "resumable-swept"; "aborted" is a FastCGI request that the web
// server aborted before its answer. A later outcome replaces an earlier one. Only "error",
// "refused" and "aborted" count as failures for Requests = errors.
void RecordOutcome(std::string_view outcome);
// The kept copy: its key and, when known, its byte count.
void RecordKeptCopy(std::int32_t key, std::optional<std::int64_t> bytes);
// The file name of the part being handled, as the client sent it.
void RecordFileName(std::string_view clientPath);
// The failure shown on the error page: its number, and its text with the detail that the page
// leaves out.
void RecordError(const Failure& failure);
// The text of an error page that no failure gave, when none was recorded.
void RecordErrorText(std::string_view text);
// The setting whose limit the request passed.
void RecordLimit(std::string_view setting);
// The rule that refused a file ("Extensions", "Types", "Command", "CreationCommand") and why.
void RecordRefusal(std::string_view rule, std::string_view reason);
// What the site's check wrote to its standard error.
void RecordCheckErrors(std::string_view errors);

// The request's log line: outcome, method, key, bytes, file, label, error, reason, limit, rule,
// check_stderr, user (REMOTE_USER, when the server set one), addr, ms. A refusal by a rule
// carries its reason too.
std::string RequestLogLine();
// Writes RequestLogLine and a line feed to standard error when the [log] setting asks for it;
// at most once per request.
void WriteLogLine();
