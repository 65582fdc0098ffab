/*
 * Checks an upload's file name and content type against the lists in State.Settings, and answers a
 * file that fails with a 415 page. Both checks return nothing when the file passes or their list
 * is empty; otherwise the BrokenRule they return carries the texts that RefuseFile records and
 * shows.
 */
#include "cgi/accept.h"

#include <algorithm>

#include "cgi/refusal.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace {
std::string Joined(std::string_view setting, const std::vector<std::string>& words) {
  std::string text(setting);
  text += " =";
  for (const std::string& word : words) text.append(" ").append(word);
  return text;
}
}  // namespace

// Only the text after the last dot counts: "a.tar.GZ" gives "gz", "name." an empty extension, and
// a name without a dot none.
std::optional<std::string> LastExtension(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return LowerCase(fileName.substr(dot + 1));
}

bool TypeMatches(std::string_view type, std::string_view entry) {
  if (entry.ends_with("/*")) {
    entry.remove_suffix(1);
    return type.starts_with(entry) && type.size() > entry.size();
  }
  return type == entry;
}

std::optional<BrokenRule> CheckFileName(std::string_view fileName) {
  const auto& listed = State.Settings.AcceptExtensions;
  if (listed.empty()) return std::nullopt;
  const auto extension = LastExtension(fileName);
  // The extension is lowercased but the entries are compared as they stand, so an entry matches
  // only in lower case and without its dot.
  if (extension && std::find(listed.begin(), listed.end(), *extension) != listed.end()) {
    return std::nullopt;
  }
  return BrokenRule{"Extensions", Joined("Extensions", listed),
                    extension ? "the name has the extension \"" + *extension + "\""
                              : "the name has no extension"};
}

bool IdentifiesContent() {
  const Settings& s = State.Settings;
  // A check command alone asks for the type only where the platform can identify it; a type list
  // asks regardless.
  return !s.AcceptTypes.empty() || (!s.CheckCommand.empty() && platform::CanIdentifyContentType());
}

std::string IdentifyType(std::string_view head) {
  return platform::IdentifyContentType(head.substr(0, platform::kContentTypeHeadBytes));
}

std::optional<BrokenRule> CheckFileType(std::string_view type) {
  const auto& listed = State.Settings.AcceptTypes;
  if (listed.empty() || std::any_of(listed.begin(), listed.end(), [&](const std::string& entry) {
        return TypeMatches(type, entry);
      })) {
    return std::nullopt;
  }
  return BrokenRule{"Types", Joined("Types", listed), "the content is " + std::string(type)};
}

void RefuseFile(const BrokenRule& broken, std::string_view fileName) {
  RecordRefusal(broken.setting, broken.reason);
  // The page gets escaped text, as the name and reason can hold markup characters, while the
  // record above takes the reason unescaped.
  std::string rule = "Rule: " + HtmlEscape(broken.rule);
  EndWithRefusal(415, RefusalPageLines("The file &quot;" + HtmlEscape(fileName) +
                                           "&quot; is not of a kind this site accepts (" +
                                           HtmlEscape(broken.reason) + ").",
                                       rule));
}
