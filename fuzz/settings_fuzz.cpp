// The settings reader: any text either gives settings or failure 13 that names the file and a
// line of the text; a text without CR that is read gives the same settings with CR LF line ends.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/settings.h"
#include "fuzz/fuzz_request.h"
#include "platform/failure.h"

namespace {
bool Same(const Settings& a, const Settings& b) {
  return a.MaxRequestBytes == b.MaxRequestBytes && a.MaxFileBytes == b.MaxFileBytes &&
         a.MaxFiles == b.MaxFiles && a.MinFreeBytes == b.MinFreeBytes && a.Log == b.Log &&
         a.ResumableEnabled == b.ResumableEnabled && a.ResumableFolder == b.ResumableFolder &&
         a.ResumableExpireSeconds == b.ResumableExpireSeconds;
}

bool NonNegative(const Settings& s) {
  // An unset limit counts as 0 and passes, so only a value that was set below zero fails.
  const auto limits = {s.MaxRequestBytes, s.MaxFileBytes, s.MaxFiles, s.MinFreeBytes};
  return std::all_of(limits.begin(), limits.end(),
                     [](const auto& limit) { return limit.value_or(0) >= 0; }) &&
         s.ResumableExpireSeconds >= 0;
}

// Puts a CR before each LF without looking for one already there, so the caller passes only text
// free of CR: "a\nb" becomes "a\r\nb".
std::string WithCrLf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void CheckFailure(const Failure& f, std::string_view text) {
  constexpr std::string_view kPrefix = "Type mismatch - upload.ini line ";
  fuzz::Require(f.number() == 13, "a bad settings file is not failure 13");
  fuzz::Require(f.description().starts_with(kPrefix), "the description names no file and line");
  // stol stops at the first non-digit, so whatever follows the number is ignored; without digits
  // it throws, which nothing here catches.
  const long line = std::stol(f.description().substr(kPrefix.size()));
  const long lines = std::count(text.begin(), text.end(), '\n') + 1;
  fuzz::Require(line >= 1 && line <= lines, "the line number is not a line of the text");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Settings settings;
  try {
    settings = ParseSettings(text, "upload.ini");
  } catch (const Failure& f) {
    CheckFailure(f, text);
    return 0;
  }
  fuzz::Require(NonNegative(settings), "a limit or duration below zero");
  if (text.find('\r') == std::string_view::npos) {
    // This parse stands outside the try, so a Failure raised by the CR LF form alone escapes and
    // ends the run as a finding.
    fuzz::Require(Same(ParseSettings(WithCrLf(text), "upload.ini"), settings),
                  "CR LF line ends read otherwise");
  }
  return 0;
}
