// The site's settings: the optional file BaseName.ini next to the program, read at the start of
// each request (again only when it changed).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/failure.h"

enum class LogRequests { None, Errors, All };

struct Settings {
  std::optional<std::int64_t> MaxRequestBytes, MaxFileBytes, MaxFiles, MinFreeBytes;  // [limits]
  LogRequests Log = LogRequests::Errors;  // [log] Requests
  bool ResumableEnabled = false;          // [resumable] Enabled
  std::string
      ResumableFolder;  // [resumable] Folder; empty: a folder named BaseName next to the program
  std::int64_t ResumableExpireSeconds = 86400;  // [resumable] ExpireAfter
  // [resumable] PublicUrl: the program's URL as clients see it, a path or an absolute URL
  // without its trailing /; none: SCRIPT_NAME.
  std::optional<std::string> ResumablePublicUrl;
  // [resumable] AllowedOrigins: lower-case origins ("https://host:port") or "*"; empty: none.
  std::vector<std::string> ResumableAllowedOrigins;
  std::optional<int> ErrorStatus;  // [pages] ErrorStatus: the error page's status; none: 200
  // [accept] Extensions: lower case, without dots; empty: any name.
  std::vector<std::string> AcceptExtensions;
  // [accept] Types: lower-case "type/subtype" or "type/*"; empty: any content.
  std::vector<std::string> AcceptTypes;
  // [check] Command and CreationCommand: the program and its arguments; empty: none.
  std::vector<std::string> CheckCommand, CheckCreationCommand;
  std::int64_t CheckTimeoutSeconds = 30;    // [check] Timeout
  bool DigestInHandOff = false;             // [handoff] Digest = sha256
  std::int64_t FastCgiTimeoutSeconds = 60;  // [fastcgi] Timeout

  bool operator==(const Settings&) const = default;
};

// The settings that the text of a settings file gives. A line that cannot be used is failure 13
// whose description names fileName, the line number and, where there is one, the key.
Settings ParseSettings(std::string_view text, std::string_view fileName);

// Digits with an optional suffix K, M or G (powers of 1024), at most 2^63 - 1; none otherwise.
std::optional<std::int64_t> ParseByteCount(std::string_view text);
// Digits with an optional suffix s, m, h or d (a bare number is seconds); none otherwise.
std::optional<std::int64_t> ParseDuration(std::string_view text);
// The words of a command line: split at blanks and tabs, a word in double quotes holding blanks;
// none for an unclosed quote.
std::optional<std::vector<std::string>> SplitCommandWords(std::string_view text);
// yes/no, on/off, true/false, 1/0 in any case; none otherwise.
std::optional<bool> ParseSwitch(std::string_view text);

// ProgramDir + separator + BaseName + ".ini".
std::string SettingsPath();
// Reads the settings file into State.Settings; without one the defaults of the request state's
// reset stand. A file that cannot be used leaves them too and gives its failure, which the
// caller reports under "ReadSettings". The settings of a file read before are taken again while
// its version (identity, size, modification time) stays the same: in a resident process a changed,
// broken or removed file takes effect on the next request.
std::optional<Failure> ReadSettings();
// [fastcgi] Timeout of the settings file as it stands now; 60 s without one or when it cannot be
// used (its requests report why).
std::chrono::seconds FastCgiTimeout();
