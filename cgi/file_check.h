// The site's own check of a file before it is kept ([check] Command) and of an upload before it
// is created ([check] CreationCommand): a program of the site, started without a shell, that
// answers 0 (go on), 1 (refused, the first line of its output saying why) or anything else (the
// check failed: nothing is kept, the request fails).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/failure.h"

// A check that ended any other way than with 0 or 1: failure 70, its detail for the log naming the
// command and how it ended. Nothing is kept.
class CheckFailed : public Failure {
 public:
  using Failure::Failure;
};

// What the check is told of a file about to be kept.
struct FileToCheck {
  std::string path;  // the file itself, its standard input too
  std::string name;  // the client's file name
  std::int64_t size = 0;
  std::string sha256;               // the raw digest
  std::optional<std::string> type;  // as identified from the content, where that can be done
  std::vector<std::pair<std::string, std::string>> metadata;  // the resumable mode's pairs
};

// The most of the check's first output line that a page or an answer shows.
inline constexpr std::size_t kCheckMessageBytes = 200;

// Whether [check] Command is set: then every file is checked before it is kept.
bool ChecksFiles();
// Whether something needs each file's SHA-256: the check, or [handoff] Digest.
bool NeedsDigest();
// Runs [check] Command on file: none when it answered 0, its message when it answered 1. Any
// other end is CheckFailed.
std::optional<std::string> CheckFile(const FileToCheck& file);
// Runs [check] CreationCommand (when set) before an upload is created, with no input.
std::optional<std::string> CheckCreation(
    const std::vector<std::pair<std::string, std::string>>& metadata,
    std::optional<std::int64_t> length);

// The environment name of a metadata key: UPLOAD_META_ and the key upper-cased, every byte but
// A-Z and 0-9 as "_".
std::string MetadataVariable(std::string_view key);
// The first line of output, at most kCheckMessageBytes, cut where a UTF-8 character begins.
std::string CheckMessage(std::string_view output);
// Lower-case hexadecimal of bytes.
std::string HexOf(std::string_view bytes);

// Records the refusal for the log and ends the form request with status 403 and a page naming
// fileName and the check's message; nothing of the request is kept.
[[noreturn]] void RefuseChecked(std::string_view message, std::string_view fileName);
