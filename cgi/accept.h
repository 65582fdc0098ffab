// The site's rules for what it accepts, by name ([accept] Extensions) and by content ([accept]
// Types), checked as early as each can be: a name when it arrives, the content once its first
// bytes have.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// A rule that a file broke: the setting as the page names it, and why, for the log.
struct BrokenRule {
  std::string setting;  // "Extensions" or "Types"
  std::string rule;     // "Extensions = png jpg" or "Types = image/png"
  std::string reason;   // "the name has the extension exe"
};

// The last extension of fileName (after its last dot), lower-cased; none without a dot.
std::optional<std::string> LastExtension(std::string_view fileName);
// Whether type ("image/png") matches entry ("image/png", or "image/*" for its family).
bool TypeMatches(std::string_view type, std::string_view entry);

// The rule that fileName breaks; none when Extensions is not set or lists its last extension.
std::optional<BrokenRule> CheckFileName(std::string_view fileName);
// Whether a file's content is to be identified: Types is set, or a check command is to be told.
bool IdentifiesContent();
// The type that head, a file's first bytes, identifies (platform::IdentifyContentType).
std::string IdentifyType(std::string_view head);
// The rule that a file of type breaks; none when Types is not set or matches it.
std::optional<BrokenRule> CheckFileType(std::string_view type);

// Records the refusal for the log (its rule and reason) and ends the form request with status 415
// and a page naming fileName and the rule; nothing of the request is kept.
[[noreturn]] void RefuseFile(const BrokenRule& broken, std::string_view fileName);
