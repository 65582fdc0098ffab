#include "app/cgi_main.h"

#include "app/pages.h"
#include "cgi/checked.h"
#include "cgi/output.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace {
constexpr std::int32_t kFirstKey = 100000;
constexpr std::int32_t kLastKey = 999999;
constexpr std::int32_t kKeyCount = kLastKey - kFirstKey + 1;

std::string CompanionPath(std::string_view extension) {
  return platform::JoinPath(platform::ProgramDir(), platform::BaseName() + std::string(extension));
}

// The last component of a path, reduced on the platform's separator only.
std::string LastComponent(std::string_view path) {
  const auto last = path.rfind(platform::kSeparator);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

void CommandLineHandOff(std::int32_t key) {
  // Blanks only are trimmed, on every system: a tab stays part of the name.
  const std::string path(TrimSpaces(platform::CommandLineArguments()));
  if (path.empty() || !platform::FileExists(path)) return;
  key = KeepCopy(path, key);
  RecordOutcome("kept");
  RecordKeptCopy(key, std::nullopt);
  const std::string script = CompanionPath(".vbs");
  if (!platform::FileExists(script)) return;
  platform::StartCompanion(script, LastComponent(path), std::to_string(key));
}

void BrowserHandOff(std::int32_t key) {
  const FileField& row = State.FileFields.front();
  key = KeepCopy(row.TempPath, key);
  RecordFileName(row.ClientPath);
  RecordKeptCopy(key, row.Size);
  RecordOutcome("kept");
  const std::string_view target = CompanionTarget();
  if (target.empty()) {
    RecordOutcome("success-page");
    ServeSuccessPage();
    return;
  }
  SendHeader();
  Send(RedirectLine(platform::BaseName(), target, row.FileName, key));
}
}  // namespace

// Truncated, not rounded: the integer part of the scaled fraction.
std::int32_t DrawKey(double r) { return ToInt32(static_cast<long long>(r * 900000.0 + 100000.0)); }

std::int32_t NextKey(std::int32_t key) { return key >= kLastKey ? kFirstKey : key + 1; }

std::int32_t ProbeKey(std::int32_t key, const std::function<bool(std::int32_t)>& taken) {
  for (std::int32_t probes = 0; probes < kKeyCount; ++probes, key = NextKey(key)) {
    if (!taken(key)) return key;
  }
  throw Failure(failure::kFileAlreadyExists);
}

std::string KeptCopyPath(std::int32_t key) {
  return platform::JoinPath(platform::ProgramDir(),
                            platform::BaseName() + "_" + std::to_string(key) + ".dat");
}

std::int32_t ChooseUploadKey() {
  return ProbeKey(DrawKey(platform::RandomFraction()),
                  [](std::int32_t key) { return platform::FileExists(KeptCopyPath(key)); });
}

std::int32_t KeepCopy(const std::string& source, std::int32_t key,
                      void (*place)(const std::string& source, const std::string& target)) {
  for (std::int32_t tries = 0; tries < kKeyCount; ++tries, key = NextKey(key)) {
    try {
      place(source, KeptCopyPath(key));
      return key;
    } catch (const Failure& f) {
      // Another request took this name since the probe: try the next key.
      if (f.number() != failure::kFileAlreadyExists) throw;
    }
  }
  throw Failure(failure::kFileAlreadyExists);
}

std::string_view CompanionTarget() {
  if (platform::FileExists(CompanionPath(".vbs"))) return ".vbs?file=";
  if (platform::FileExists(CompanionPath(".asp"))) return ".asp?file=";
  return {};
}

std::string CompanionUrl(std::string_view baseName, std::string_view target,
                         std::string_view fileName, std::int32_t key) {
  return std::string(baseName)
      .append(target)
      .append(PercentEncode(fileName))
      .append("&key=")
      .append(PercentEncode(std::to_string(key)));
}

std::string RedirectLine(std::string_view baseName, std::string_view target,
                         std::string_view fileName, std::int32_t key) {
  return std::string("<html><head><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=")
      .append(CompanionUrl(baseName, target, fileName, key))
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
