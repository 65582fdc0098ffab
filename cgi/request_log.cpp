#include "cgi/request_log.h"

#include "cgi/environment.h"
#include "cgi/fastcgi/request_io.h"
#include "cgi/log_line.h"
#include "cgi/request_state.h"

namespace {
RequestRecord& Record() { return State.Record; }

bool IsFailure(std::string_view outcome) {
  return outcome == "error" || outcome == "refused" || outcome == "aborted";
}

bool Wanted() {
  switch (State.Settings.Log) {
    case LogRequests::None: return false;
    // Judged by the outcome so far, so a failure recorded after this test would go unlogged.
    case LogRequests::Errors: return IsFailure(Record().Outcome);
    case LogRequests::All: return true;
  }
  return false;
}
}  // namespace

void RecordOutcome(std::string_view outcome) { Record().Outcome = outcome; }

void RecordKeptCopy(std::int32_t key, std::optional<std::int64_t> bytes) {
  Record().Key = key;
  Record().Bytes = bytes;
}

void RecordFileName(std::string_view clientPath) { Record().FileName = clientPath; }

void RecordError(const Failure& failure) {
  Record().ErrorNumber = failure.number();
  Record().ErrorReason = failure.description();
  if (!failure.detail().empty()) Record().ErrorReason += " (" + failure.detail() + ")";
}

void RecordErrorText(std::string_view text) {
  // SendErrorPage calls this for each page it starts; the fuller reason from RecordError, with its
  // detail, must not be overwritten.
  if (Record().ErrorReason.empty()) Record().ErrorReason = text;
}

void RecordLimit(std::string_view setting) { Record().Limit = setting; }

void RecordRefusal(std::string_view rule, std::string_view reason) {
  Record().Rule = rule;
  Record().ErrorReason = reason;
}

void RecordCheckErrors(std::string_view errors) { Record().CheckErrors = errors; }

std::string RequestLogLine() {
  const RequestRecord& r = Record();
  std::vector<LogField> fields{{"outcome", r.Outcome}, {"method", State.Variables.RequestMethod}};
  if (r.Key) fields.push_back({"key", std::to_string(*r.Key)});
  if (r.Bytes) fields.push_back({"bytes", std::to_string(*r.Bytes)});
  if (!r.FileName.empty()) fields.push_back({"file", r.FileName});
  if (r.Outcome == "error") {
    fields.push_back({"label", State.ErrorProc});
    if (r.ErrorNumber) fields.push_back({"error", std::to_string(*r.ErrorNumber)});
  }
  if (!r.ErrorReason.empty() && (r.Outcome == "error" || !r.Rule.empty())) {
    fields.push_back({"reason", r.ErrorReason});
  }
  if (!r.Limit.empty()) fields.push_back({"limit", r.Limit});
  if (!r.Rule.empty()) fields.push_back({"rule", r.Rule});
  if (!r.CheckErrors.empty()) fields.push_back({"check_stderr", r.CheckErrors});
  if (const auto user = RequestVariable("REMOTE_USER"); user && !user->empty()) {
    fields.push_back({"user", *user});
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - r.Start);
  fields.push_back({"addr", State.Variables.RemoteAddr});
  fields.push_back({"ms", std::to_string(ms.count())});
  return LogLine(fields);
}

void WriteLogLine() {
  if (Record().Written || !Wanted()) return;
  // Set before writing, so a repeated call cannot produce a second line even if the write fails.
  Record().Written = true;
  WriteLog(RequestLogLine() + "\n");
}
