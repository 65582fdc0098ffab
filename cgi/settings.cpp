#include "cgi/settings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <set>

#include "cgi/error_trap.h"
#include "cgi/request_state.h"
#include "cgi/status_text.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace {
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
// Far above any real settings file; a link to an endless file stops here.
constexpr std::int64_t kMaxSettingsBytes = std::int64_t{1} << 20;

// value * factor, none past 2^63 - 1.
std::optional<std::int64_t> Scaled(std::int64_t value, std::int64_t factor) {
  // Dividing first avoids an overflow in the multiplication itself. With a factor of 2^30 the
  // limit is 8589934591, so 8589934591g passes and 8589934592g gives nothing. The factor must not
  // be zero; ParseScaled returns before that can happen.
  if (value > kMaxCount / factor) return std::nullopt;
  return value * factor;
}

// The digits of text before a one-letter suffix, whose factor suffixFactor gives (0: none).
template <typename SuffixFactor>
std::optional<std::int64_t> ParseScaled(std::string_view text, SuffixFactor suffixFactor) {
  std::int64_t factor = 1;
  // Text without a suffix keeps factor 1. For "10m" as a byte count the factor becomes 1048576,
  // "10" is left for ParseDigits and the result is 10485760. The casts matter because isdigit and
  // tolower are undefined for negative char values.
  if (!text.empty() && !std::isdigit(static_cast<unsigned char>(text.back()))) {
    factor = suffixFactor(static_cast<char>(std::tolower(static_cast<unsigned char>(text.back()))));
    if (factor == 0) return std::nullopt;
    text.remove_suffix(1);
  }
  const auto value = ParseDigits(text);
  if (!value) return std::nullopt;
  return Scaled(*value, factor);
}

// The reason a line cannot be used; the reader turns it into failure 13.
struct BadLine {
  // Has to begin with "not", since ValueText puts "the value is empty, " or "the value ... is " in
  // front of it.
  std::string reason;
};

std::int64_t ByteCount(std::string_view value) {
  if (const auto count = ParseByteCount(value)) return *count;
  throw BadLine{"not a whole number of bytes (digits with K, M or G) up to 2^63 - 1"};
}

// Differs from ByteCount only in the wording of its refusal, so a plain count takes the suffixes
// too: MaxFiles = 1k means 1024.
std::int64_t Count(std::string_view value) {
  if (const auto count = ParseByteCount(value)) return *count;
  throw BadLine{"not a whole number (digits with K, M or G) up to 2^63 - 1"};
}

bool HoldsControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
}

// A path from / or an http(s) URL with a host, kept without its trailing /, as Location's
// prefix: "/" alone is the root of the site. Empty: none, SCRIPT_NAME stands.
std::optional<std::string> PublicUrl(std::string_view value) {
  // Tested before the slashes are cut, because "/" becomes empty below as well but must return an
  // empty string, not nullopt.
  if (value.empty()) return std::nullopt;
  while (value.ends_with('/')) value.remove_suffix(1);
  const bool absolute = value.starts_with("http://") || value.starts_with("https://");
  // Without "://" the sum wraps round to a meaningless position, but host is used only when
  // absolute is true.
  const std::size_t host = value.find("://") + 3;
  const bool shaped = absolute ? value.size() > host && value[host] != '/'
                               : value.empty() || value.starts_with('/');
  if (!shaped || HoldsControl(value) || value.find_first_of(" ?#") != std::string_view::npos) {
    throw BadLine{"not a path from / or an http:// or https:// URL"};
  }
  return std::string(value);
}

// Words split at blanks or commas, each lower-cased and checked by shaped; what is the reason
// when one is not. An empty list is one too unless empty is allowed.
template <typename Shaped>
std::vector<std::string> LowerCaseList(std::string_view value, Shaped shaped, const char* what,
                                       bool emptyAllowed = false) {
  std::vector<std::string> words;
  std::string list(value);
  std::replace(list.begin(), list.end(), ',', ' ');
  std::string_view rest = list;
  while (!(rest = Trim(rest, kBlanks)).empty()) {
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    if (HoldsControl(word) || !shaped(word)) throw BadLine{what};
    words.push_back(LowerCase(word));
  }
  if (words.empty() && !emptyAllowed) throw BadLine{what};
  return words;
}

// Origins as browsers send them, scheme://host[:port], split at spaces or commas; or "*".
std::vector<std::string> AllowedOrigins(std::string_view value) {
  return LowerCaseList(
      value,
      [](std::string_view origin) {
        const auto scheme = origin.find("://");
        return origin == "*" ||
               (scheme != std::string_view::npos && scheme > 0 && origin.size() > scheme + 3 &&
                origin.find('/', scheme + 3) == std::string_view::npos);
      },
      "not a list of origins (scheme://host or scheme://host:port) or *", true);
}

// An extension as it follows the last dot of a name: no dot, no separator of a path.
std::vector<std::string> Extensions(std::string_view value) {
  return LowerCaseList(
      value,
      [](std::string_view word) { return word.find_first_of("./\\:\"") == std::string_view::npos; },
      "not a list of extensions without dots (png jpg pdf)");
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), IsTokenChar);
}

// type/subtype, or type/* for a family.
std::vector<std::string> Types(std::string_view value) {
  // Windows names no content types as libmagic does (see platform.h): a rule there would refuse
  // or pass files by names that no other system gives them.
  if (!platform::CanIdentifyContentType()) {
    throw BadLine{"not usable here: this system cannot identify a file's type from its content"};
  }
  return LowerCaseList(
      value,
      [](std::string_view word) {
        const auto slash = word.find('/');
        if (slash == std::string_view::npos) return false;
        const std::string_view subtype = word.substr(slash + 1);
        return IsToken(word.substr(0, slash)) && (subtype == "*" || IsToken(subtype));
      },
      "not a list of media types (image/png application/pdf image/*)");
}

std::vector<std::string> CommandWords(std::string_view value) {
  const auto words = SplitCommandWords(value);
  if (!words || words->empty() || HoldsControl(value)) {
    throw BadLine{
        "not a command (a program and its arguments, a word with blanks in double quotes)"};
  }
  return *words;
}

struct Key {
  std::string_view section;
  std::string_view name;
  // A plain function pointer, so the lambdas in kKeys cannot capture anything; they reach the
  // result only through settings.
  void (*apply)(std::string_view value, Settings& settings);
};

constexpr std::array kKeys = {
    Key{"limits", "maxrequestbytes",
        [](std::string_view v, Settings& s) { s.MaxRequestBytes = ByteCount(v); }},
    Key{"limits", "maxfilebytes",
        [](std::string_view v, Settings& s) { s.MaxFileBytes = ByteCount(v); }},
    Key{"limits", "maxfiles", [](std::string_view v, Settings& s) { s.MaxFiles = Count(v); }},
    Key{"limits", "minfreebytes",
        [](std::string_view v, Settings& s) { s.MinFreeBytes = ByteCount(v); }},
    Key{"log", "requests",
        [](std::string_view v, Settings& s) {
          const std::string word = LowerCase(v);
          if (word == "none") {
            s.Log = LogRequests::None;
          } else if (word == "errors") {
            s.Log = LogRequests::Errors;
          } else if (word == "all") {
            s.Log = LogRequests::All;
          } else {
            throw BadLine{"not one of none, errors, all"};
          }
        }},
    Key{"resumable", "enabled",
        [](std::string_view v, Settings& s) {
          const auto on = ParseSwitch(v);
          if (!on) throw BadLine{"not yes or no"};
          s.ResumableEnabled = *on;
        }},
    Key{"resumable", "folder",
        [](std::string_view v, Settings& s) {
          if (std::any_of(v.begin(), v.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            throw BadLine{"not a folder name: it holds a control character"};
          }
          s.ResumableFolder = v;
        }},
    Key{"resumable", "expireafter",
        [](std::string_view v, Settings& s) {
          const auto seconds = ParseDuration(v);
          if (!seconds) throw BadLine{"not a duration (digits with s, m, h or d)"};
          // An upload would be born expired.
          if (*seconds == 0) throw BadLine{"not a duration above zero (digits with s, m, h or d)"};
          s.ResumableExpireSeconds = *seconds;
        }},
    Key{"resumable", "publicurl",
        [](std::string_view v, Settings& s) { s.ResumablePublicUrl = PublicUrl(v); }},
    Key{"resumable", "allowedorigins",
        [](std::string_view v, Settings& s) { s.ResumableAllowedOrigins = AllowedOrigins(v); }},
    Key{"pages", "errorstatus",
        [](std::string_view v, Settings& s) {
          const auto status = ParseDigits(v);
          if (!status || *status < 500 || *status > 599 ||
              !ReasonPhrase(static_cast<int>(*status))) {
            throw BadLine{"not a server error status (500, 501, 502, 503, 504, 507 or 511)"};
          }
          s.ErrorStatus = static_cast<int>(*status);
        }},
    Key{"accept", "extensions",
        [](std::string_view v, Settings& s) { s.AcceptExtensions = Extensions(v); }},
    Key{"accept", "types", [](std::string_view v, Settings& s) { s.AcceptTypes = Types(v); }},
    Key{"check", "command",
        [](std::string_view v, Settings& s) { s.CheckCommand = CommandWords(v); }},
    Key{"check", "creationcommand",
        [](std::string_view v, Settings& s) { s.CheckCreationCommand = CommandWords(v); }},
    Key{"check", "timeout",
        [](std::string_view v, Settings& s) {
          const auto seconds = ParseDuration(v);
          if (!seconds || *seconds == 0) {
            throw BadLine{"not a duration above zero (digits with s, m, h or d)"};
          }
          s.CheckTimeoutSeconds = *seconds;
        }},
    Key{"fastcgi", "timeout",
        [](std::string_view v, Settings& s) {
          const auto seconds = ParseDuration(v);
          if (!seconds || *seconds == 0 || *seconds > 86400) {
            throw BadLine{"not a duration from 1 s to 1 d (digits with s, m, h or d)"};
          }
          s.FastCgiTimeoutSeconds = *seconds;
        }},
    Key{"handoff", "digest",
        [](std::string_view v, Settings& s) {
          if (LowerCase(v) != "sha256") throw BadLine{"not sha256"};
          s.DigestInHandOff = true;
        }},
};

bool KnownSection(std::string_view lowerName) {
  return std::any_of(kKeys.begin(), kKeys.end(),
                     [&](const Key& key) { return key.section == lowerName; });
}

const Key* FindKey(std::string_view lowerSection, std::string_view lowerName) {
  const auto found = std::find_if(kKeys.begin(), kKeys.end(), [&](const Key& key) {
    return key.section == lowerSection && key.name == lowerName;
  });
  return found == kKeys.end() ? nullptr : &*found;
}

// Reads the lines in order; each one that cannot be used is reported with its number.
class Reader {
 public:
  explicit Reader(std::string_view fileName) : fileName_(fileName) {}

  void Line(std::string_view raw, int number) {
    number_ = number;
    // Cleared for each line, so that a failure in a section line does not name the key of an
    // earlier one.
    key_ = {};
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = Trim(raw, kBlanks);
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (line.front() == '[') return Section(line);
    // Only the first = splits the line; later ones belong to the value.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || Trim(line.substr(0, equals), kBlanks).empty()) {
      Fail("a line that is neither [section], Key = value, a comment nor blank");
    }
    Assignment(Trim(line.substr(0, equals), kBlanks), Trim(line.substr(equals + 1), kBlanks));
  }

  const Settings& settings() const { return settings_; }

 private:
  void Section(std::string_view line) {
    // This also stops a lone "[", for which the size - 2 below would wrap round.
    if (line.back() != ']') Fail("a section line that does not end with ]");
    const std::string_view name = Trim(line.substr(1, line.size() - 2), kBlanks);
    section_ = LowerCase(name);
    if (!KnownSection(section_)) Fail("unknown section [" + std::string(name) + "]");
  }

  void Assignment(std::string_view name, std::string_view value) {
    key_ = name;
    if (section_.empty()) Fail("a key before any [section]");
    const std::string lowerName = LowerCase(name);
    const Key* key = FindKey(section_, lowerName);
    if (!key) Fail("unknown key in [" + section_ + "]");
    // A section may be opened again, but seen_ spans the whole file, so a key repeated there fails
    // even with the same value.
    if (!seen_.insert(section_ + "/" + lowerName).second) Fail("a key given twice");
    try {
      key->apply(value, settings_);
    } catch (const BadLine& bad) {
      // For MaxFiles = 5x the reason starts: the value "5x" is not a whole number.
      Fail(ValueText(value) + bad.reason + std::string(CommentHint(value)));
    }
  }

  static std::string ValueText(std::string_view value) {
    if (value.empty()) return "the value is empty, ";
    return "the value \"" + std::string(value) + "\" is ";
  }

  // A ; or # after the value reads as a comment to the eye, not to the reader.
  static std::string_view CommentHint(std::string_view value) {
    const bool commented =
        value.find(" ;") != std::string_view::npos || value.find(" #") != std::string_view::npos;
    return commented ? "; a comment stands on a line of its own" : "";
  }

  // The page names the file and the line; the key, its value and the reason, which every visitor
  // would see there, go to the operator's log alone.
  [[noreturn]] void Fail(const std::string& reason) const {
    const std::string description =
        "Type mismatch - " + std::string(fileName_) + " line " + std::to_string(number_);
    const std::string detail = key_.empty() ? reason : "key " + std::string(key_) + ": " + reason;
    throw Failure(failure::kTypeMismatch, HtmlEscape(description), detail);
  }

  std::string_view fileName_;
  int number_ = 0;
  std::string section_;
  // Points into the text given to ParseSettings, as fileName_ points to its caller's name; neither
  // is copied.
  std::string_view key_;
  std::set<std::string> seen_;
  Settings settings_;
};

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
}  // namespace

Settings ParseSettings(std::string_view text, std::string_view fileName) {
  // Windows editors may put a byte order mark in front of the first line.
  if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
  Reader reader(fileName);
  int number = 0;
  while (!text.empty()) {
    // A last line without a line feed makes find return npos, which is clipped to the text's end.
    const auto end = std::min(text.find('\n'), text.size());
    // Blank and comment lines are counted too, so the number matches what an editor shows.
    reader.Line(text.substr(0, end), ++number);
    // Takes the line feed along, if there is one. For "a\nb" the first pass removes 2 characters
    // and the second 1.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return reader.settings();
}

std::optional<std::int64_t> ParseByteCount(std::string_view text) {
  return ParseScaled(text, [](char suffix) -> std::int64_t {
    switch (suffix) {
      case 'k': return std::int64_t{1} << 10;
      case 'm': return std::int64_t{1} << 20;
      case 'g': return std::int64_t{1} << 30;
      default: return 0;
    }
  });
}

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  // The same letter differs by parser: "2m" is 120 seconds here but 2097152 in ParseByteCount.
  // Digits alone are seconds.
  return ParseScaled(text, [](char suffix) -> std::int64_t {
    switch (suffix) {
      case 's': return 1;
      case 'm': return 60;
      case 'h': return 3600;
      case 'd': return 86400;
      default: return 0;
    }
  });
}

std::optional<std::vector<std::string>> SplitCommandWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) return words;
    std::string word;
    // A quote may open and close anywhere in a word: "C:\Program Files"\x.exe is one word.
    bool quoted = false;
    for (; i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t')); ++i) {
      if (text[i] == '"') {
        quoted = !quoted;
      } else {
        word += text[i];
      }
    }
    if (quoted) return std::nullopt;
    words.push_back(std::move(word));
  }
}

std::optional<bool> ParseSwitch(std::string_view text) {
  const std::string word = LowerCase(text);
  if (word == "yes" || word == "on" || word == "true" || word == "1") return true;
  if (word == "no" || word == "off" || word == "false" || word == "0") return false;
  return std::nullopt;
}

std::string SettingsPath() {
  return platform::JoinPath(platform::ProgramDir(), platform::BaseName() + ".ini");
}

namespace {
// The settings that the file gave when it was last read, and its version then: a resident process
// (FastCGI) reads the file again only when it changed, and not at all for each request that
// finds the same version. Not request state: it outlives every request.
struct ReadBefore {
  platform::FileVersion version;
  Settings settings;
};
std::optional<ReadBefore> readBefore;

// The settings of the file; none without one.
std::optional<Settings> SettingsOfFile() {
  const std::string name = platform::BaseName() + ".ini";
  std::optional<std::string> text;
  try {
    // A path that cannot be found is no settings file. Anything else of that name is meant as
    // one: a folder, a FIFO, a device or a broken link there fails instead of passing for none.
    text = platform::ReadFileIfFound(SettingsPath(), kMaxSettingsBytes);
  } catch (const Failure& f) {
    throw Failure(f.number(), f.description() + " - " + HtmlEscape(name), f.detail());
  }
  if (!text) return std::nullopt;
  return ParseSettings(*text, name);
}
}  // namespace

std::optional<Failure> ReadSettings() {
  const std::string path = SettingsPath();
  const auto version = platform::VersionOfFile(path);
  if (version && readBefore && readBefore->version == *version) {
    State.Settings = readBefore->settings;
    return std::nullopt;
  }
  readBefore.reset();
  std::optional<Failure> unusable = Capture([] {
    if (auto settings = SettingsOfFile()) State.Settings = std::move(*settings);
  });
  // Kept only when the file was the same version all along: one that changed while it was read
  // is read again by the next request. A file that cannot be used is read again each time, so
  // that each request reports it.
  if (!unusable && version && platform::VersionOfFile(path) == version) {
    readBefore = ReadBefore{*version, State.Settings};
  }
  return unusable;
}

std::chrono::seconds FastCgiTimeout() {
  Settings settings;
  try {
    if (auto read = SettingsOfFile()) settings = std::move(*read);
  } catch (const Failure&) {
    // The defaults stand.
  }
  return std::chrono::seconds(settings.FastCgiTimeoutSeconds);
}
