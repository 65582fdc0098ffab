/*
 * Compares a request with the optional limits in the settings and ends it with an explanatory page
 * when one is passed. The checks run at different moments: before the body is read, as a file part
 * begins and while it streams. Each returns when its limit is unset or kept; otherwise
 * RefuseRequest records the limit's name, picks the status and page for it and does not return.
 */
#include "cgi/limits.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "cgi/refusal.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace {
const std::optional<std::int64_t>& Setting(Limit limit) {
  const Settings& s = State.Settings;
  switch (limit) {
    case Limit::RequestBytes: return s.MaxRequestBytes;
    case Limit::FileBytes: return s.MaxFileBytes;
    case Limit::Files: return s.MaxFiles;
    case Limit::FreeBytes: return s.MinFreeBytes;
  }
  return s.MaxRequestBytes;
}

// Gives the exact count beside the rounded one: 1536 becomes "1536 bytes (1.5 KiB)".
std::string BytesText(std::int64_t value) {
  return std::to_string(value) + " bytes (" + ReadableBytes(value) + ")";
}

// The space left where the upload is stored: the temporary folder's file system (the program
// folder's when the temporary folder is yet to be made) and the program folder's, which takes
// the kept copy when it cannot be linked.
std::int64_t FreeSpaceForUpload() {
  const std::string programDir = platform::ProgramDir();
  std::int64_t free = platform::FreeSpace(programDir);
  try {
    // The assignment happens only after both calls succeed, so a Failure leaves the program
    // folder's figure in place.
    free = std::min(free,
                    platform::FreeSpace(platform::TempDirectoryFor(State.Variables.ProgramPath)));
  } catch (const Failure&) {
    // The temporary folder does not exist yet: it is made next to what already exists.
  }
  return free;
}
}  // namespace

std::string_view LimitName(Limit limit) {
  switch (limit) {
    case Limit::RequestBytes: return "MaxRequestBytes";
    case Limit::FileBytes: return "MaxFileBytes";
    case Limit::Files: return "MaxFiles";
    case Limit::FreeBytes: return "MinFreeBytes";
  }
  return {};
}

std::string ReadableBytes(std::int64_t bytes) {
  constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  long double scaled = static_cast<long double>(bytes) / 1024;
  std::size_t unit = 0;
  for (; scaled >= 1024 && unit + 1 < std::size(kUnits); ++unit) scaled /= 1024;
  // Cutting off instead of rounding keeps a value below the next unit: 1048575 bytes scale to
  // 1023.999 KiB, giving 10239 tenths and "1023.9 KiB", never "1024 KiB". A zero tenth is left
  // out, so 100 tenths read "10".
  const auto tenths = static_cast<long long>(std::floor(scaled * 10));
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text.append(1, '.').append(1, static_cast<char>('0' + tenths % 10));
  return text + " " + std::string(kUnits[unit]);
}

int RefusalStatus(Limit limit) { return limit == Limit::FreeBytes ? 507 : 413; }

std::vector<std::string> RefusalPage(Limit limit, std::int64_t value, std::string_view fileName) {
  std::string what, rule;
  const std::string name(LimitName(limit));
  switch (limit) {
    case Limit::RequestBytes:
      what = "The upload is larger than this site accepts.";
      rule = name + " = " + BytesText(value) + " per request.";
      break;
    case Limit::FileBytes:
      what = "The file &quot;" + HtmlEscape(fileName) + "&quot; is larger than this site accepts.";
      rule = name + " = " + BytesText(value) + " per file.";
      break;
    case Limit::Files:
      what = "The upload holds more files than this site accepts.";
      rule = name + " = " + std::to_string(value) + (value == 1 ? " file" : " files") +
             " per request.";
      break;
    case Limit::FreeBytes:
      what = "The server has too little free space to store this upload.";
      rule = name + " = " + BytesText(value) + " must stay free.";
      break;
  }
  return RefusalPageLines(what, "Limit: " + rule);
}

void CheckHeadLimits(bool storesFiles) {
  const std::int64_t length = State.Variables.ContentLength;
  const Settings& s = State.Settings;
  // A length equal to the limit passes. This test comes first, so a request that breaks both
  // limits is answered with 413, and the file systems are not queried for it.
  if (s.MaxRequestBytes && length > *s.MaxRequestBytes) RefuseRequest(Limit::RequestBytes);
  // What counts is the space left after the upload: with 1000 bytes free and a length of 300, a
  // minimum of 700 still passes and 701 refuses.
  if (storesFiles && s.MinFreeBytes && FreeSpaceForUpload() - length < *s.MinFreeBytes) {
    RefuseRequest(Limit::FreeBytes);
  }
}

void CheckFileBytes(std::int64_t size, std::string_view fileName) {
  const auto& max = State.Settings.MaxFileBytes;
  if (max && size > *max) RefuseRequest(Limit::FileBytes, fileName);
}

void CheckFileCount(std::int64_t filesBefore) {
  const auto& max = State.Settings.MaxFiles;
  // filesBefore excludes the part now beginning, hence >=: a maximum of 2 lets through counts 0
  // and 1 and refuses the third part, and a maximum of 0 refuses the first.
  if (max && filesBefore >= *max) RefuseRequest(Limit::Files);
}

void RefuseRequest(Limit limit, std::string_view fileName) {
  // Recorded first, because EndWithRefusal does not come back.
  RecordLimit(LimitName(limit));
  EndWithRefusal(RefusalStatus(limit), RefusalPage(limit, Setting(limit).value_or(0), fileName));
}
