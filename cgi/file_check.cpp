/*
 * Runs the site's own programs to decide whether an upload may be created or a file kept. Both
 * checks build a list of environment variables, run the configured command under a time limit and
 * turn its end into no message, a refusal message or a CheckFailed. Only a clean exit with 0 lets
 * the upload go on, so a check that crashes, hangs or cannot start never counts as consent. A
 * refusal message can then be shown to the client through RefuseChecked.
 */
#include "cgi/file_check.h"

#include <algorithm>

#include "cgi/environment.h"
#include "cgi/refusal.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace {
// The log takes this much of what a check writes to its standard error.
constexpr std::size_t kCheckErrorBytes = 1024;

// An environment value holds no NUL: a name or metadata value is cut at its first.
std::string Variable(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value.substr(0, value.find('\0')));
}

// The request's own variables that a check is told: who sent the file, from where.
void AddRequestVariables(std::vector<std::string>& environment) {
  for (const char* name : {"REMOTE_USER", "REMOTE_ADDR"}) {
    // A variable the request does not have is left out, not passed as empty.
    if (const auto value = RequestVariable(name)) environment.push_back(Variable(name, *value));
  }
}

// One variable per metadata key; when two keys give one name the first stands.
void AddMetadata(std::vector<std::string>& environment,
                 const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::vector<std::string> names;
  for (const auto& [key, value] : metadata) {
    const std::string name = MetadataVariable(key);
    // Different keys can meet in one name: "file-name" and "file_name" both give
    // UPLOAD_META_FILE_NAME.
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    environment.push_back(Variable(name, value));
  }
}

std::string EndText(const platform::CommandEnd& end, std::int64_t timeoutSeconds) {
  using How = platform::CommandEnd::How;
  switch (end.how) {
    case How::Exited: return "exited with " + std::to_string(end.code);
    case How::Signalled: return "was ended by signal " + std::to_string(end.code);
    case How::TimedOut:
      return "was still running after " + std::to_string(timeoutSeconds) + " s and was killed";
    case How::NotStarted: return "could not be started: " + end.reason;
  }
  return {};
}

// Runs command with environment and input; 0 gives none, 1 the message, anything else fails.
std::optional<std::string> RunCheck(const std::vector<std::string>& command,
                                    std::vector<std::string> environment,
                                    const std::string& input) {
  // The command must not be empty, since the failure text names its first element. CheckCreation
  // makes sure of that itself; a caller of CheckFile has to ask ChecksFiles first.
  const std::int64_t timeout = State.Settings.CheckTimeoutSeconds;
  const platform::CommandEnd end = platform::RunCommand(
      {command, std::move(environment), input, std::chrono::seconds(timeout), 4096});
  // Recorded before the result is judged, so that the error output of a failed check reaches the
  // log too.
  RecordCheckErrors(end.errors.substr(0, kCheckErrorBytes));
  if (end.how == platform::CommandEnd::How::Exited && end.code == 0) return std::nullopt;
  // The code counts only together with a normal exit. For a signalled end it holds the signal's
  // number, and signal 1 must not pass for a refusal.
  if (end.how == platform::CommandEnd::How::Exited && end.code == 1) {
    return CheckMessage(end.output);
  }
  throw CheckFailed(failure::kPermissionDenied,
                    "Permission denied - the site's check of the upload did not answer",
                    "check command \"" + command.front() + "\" " + EndText(end, timeout));
}
}  // namespace

bool ChecksFiles() { return !State.Settings.CheckCommand.empty(); }

bool NeedsDigest() { return ChecksFiles() || State.Settings.DigestInHandOff; }

std::optional<std::string> CheckFile(const FileToCheck& file) {
  std::vector<std::string> environment = platform::CommandBaseEnvironment();
  environment.push_back(Variable("UPLOAD_FILE", file.path));
  environment.push_back(Variable("UPLOAD_NAME", file.name));
  environment.push_back(Variable("UPLOAD_SIZE", std::to_string(file.size)));
  // The raw digest may contain a zero byte, at which Variable would cut it. In hexadecimal it
  // arrives whole.
  environment.push_back(Variable("UPLOAD_SHA256", HexOf(file.sha256)));
  if (file.type) environment.push_back(Variable("UPLOAD_TYPE", *file.type));
  AddRequestVariables(environment);
  AddMetadata(environment, file.metadata);
  return RunCheck(State.Settings.CheckCommand, std::move(environment), file.path);
}

std::optional<std::string> CheckCreation(
    const std::vector<std::pair<std::string, std::string>>& metadata,
    std::optional<std::int64_t> length) {
  if (State.Settings.CheckCreationCommand.empty()) return std::nullopt;
  std::vector<std::string> environment = platform::CommandBaseEnvironment();
  // Without a known length the variable is missing, so the check can tell that from a length of 0.
  if (length) environment.push_back(Variable("UPLOAD_LENGTH", std::to_string(*length)));
  AddRequestVariables(environment);
  AddMetadata(environment, metadata);
  return RunCheck(State.Settings.CheckCreationCommand, std::move(environment), {});
}

std::string MetadataVariable(std::string_view key) {
  std::string name = "UPLOAD_META_";
  for (char c : UpperCase(key)) name += (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
  return name;
}

std::string CheckMessage(std::string_view output) {
  // Output without a line end is taken whole, since substr accepts npos as its length.
  std::string_view line = output.substr(0, output.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > kCheckMessageBytes) {
    // line[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back to that character's first byte. A three-byte character
    // at 199 to 201 makes the cut fall at 199.
    std::size_t end = kCheckMessageBytes;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line = line.substr(0, end);
  }
  return std::string(line);
}

std::string HexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // The unsigned type keeps the shifted value within 0 to 15, a valid index: 0xAF gives "af".
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  return hex;
}

void RefuseChecked(std::string_view message, std::string_view fileName) {
  // Must come first, as the next call ends the request. The file name and the message come from
  // outside, so both are escaped for the page.
  RecordRefusal("Command", message);
  EndWithRefusal(403, RefusalPageLines("The file &quot;" + HtmlEscape(fileName) +
                                           "&quot; was refused by the site's check.",
                                       "Reason: " + HtmlEscape(message)));
}
