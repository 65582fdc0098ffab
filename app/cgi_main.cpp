#include "app/cgi_main.h"

#include "app/kept_copy.h"
#include "app/pages.h"
#include "cgi/error_trap.h"
#include "cgi/file_check.h"
#include "cgi/output.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace {
// The last component of a path, reduced on the platform's separator only.
std::string LastComponent(std::string_view path) {
  const auto last = path.rfind(platform::kSeparator);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

void CommandLineHandOff(std::int32_t key) {
  // Blanks only are trimmed, on every system: a tab stays part of the name.
  const std::string path(Trim(platform::CommandLineArguments(), " "));
  // An empty path or a missing file ends the hand-off here, before a copy is made or an outcome
  // recorded.
  if (path.empty() || !platform::FileExists(path)) return;
  key = KeepCopy(key, [&](std::int32_t k) { platform::CopyFileExclusive(path, KeptCopyPath(k)); });
  RecordOutcome("kept");
  RecordKeptCopy(key, std::nullopt);
  const std::string script = CompanionPath(".vbs");
  if (!platform::FileExists(script)) return;
  platform::StartCompanion(script, LastComponent(path), std::to_string(key));
}

// The site's check of the file about to be kept; a refusal ends the request with nothing kept.
void CheckBeforeKeeping(const FileField& row) {
  // A file input left empty has no file to check: its hand-off fails as it always has.
  if (!ChecksFiles() || row.TempPath.empty()) return;
  const auto refused = Trap("CheckUpload", [&] {
    FileToCheck file{row.TempPath, row.FileName, row.Size, row.Sha256, std::nullopt, {}};
    if (!row.IdentifiedType.empty()) file.type = row.IdentifiedType;
    return CheckFile(file);
  });
  if (refused) RefuseChecked(*refused, row.FileName);
}

void BrowserHandOff(std::int32_t key) {
  const FileField& row = State.FileFields.front();
  RecordFileName(row.ClientPath);
  CheckBeforeKeeping(row);
  key = KeepCopy(
      key, [&](std::int32_t k) { platform::CopyFileExclusive(row.TempPath, KeptCopyPath(k)); });
  RecordKeptCopy(key, row.Size);
  RecordOutcome("kept");
  const std::string_view target = CompanionTarget();
  if (target.empty()) {
    RecordOutcome("success-page");
    ServeSuccessPage();
    return;
  }
  SendHeader();
  Send(RedirectLine(platform::BaseName(), target, row.FileName, key, HandOffDigest(row.Sha256)));
}
}  // namespace

std::string RedirectLine(std::string_view baseName, std::string_view target,
                         std::string_view fileName, std::int32_t key, std::string_view digest) {
  return std::string("<html><head><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=")
      .append(CompanionUrl(baseName, target, fileName, key, digest))
      .append("\"></head><body></body></html>");
}

void CGI_Main() {
  const std::int32_t key = ChooseUploadKey();
  if (State.Variables.RequestMethod.empty()) {
    CommandLineHandOff(key);
  } else if (State.FileCount != 0) {
    BrowserHandOff(key);
  } else {
    RecordOutcome("form");
    ServeFormPage();
  }
}
