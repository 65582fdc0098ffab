// How an upload request ended, as the hardening tests judge it: the whole success response, a
// whole error page, the kept copy, and what was left in the temporary directory.
#pragma once

#include <string>
#include <string_view>

#include "tests/harness.h"

namespace harness {

// True when out is exactly one error page, header included, whatever its function and info.
bool IsWholeErrorPage(std::string_view out);

// The content of the site's only kept copy; a test failure when there is not exactly one.
std::string OnlyKeptCopy(const Site& site);

// The names in the site's folder that are not in before, sorted.
std::vector<std::string> NewEntries(const Site& site, const std::vector<std::string>& before);

// The whole response of a refusal page: status line, content type, the page with what was refused
// and the line that names the rule (both HTML as the page has them).
std::string RefusalResponse(std::string_view status, std::string_view what,
                            std::string_view ruleLine);

// A browser-like body of one file part.
std::string OneFileBody(std::string_view boundary, std::string_view fileName,
                        std::string_view content);

}  // namespace harness
