// Capture of the CGI variables, the header table and the accept list at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Fills RequestVariables (all but ProgramPath) and Headers from the environment, in its order.
void GetEnvironmentVariables();
// The CGI variable of that name (CONTENT_LENGTH, PATH_INFO, HTTP_UPLOAD_OFFSET, ...) exactly as
// the server set it, from the Headers table; none when it is absent.
std::optional<std::string> RequestVariable(std::string_view name);
// Adds one Headers row with copies of name and value.
void StoreHeader(std::string_view name, std::string_view value);
// Replaces Accept by the lines of the file that it names, joined by ", ".
void WebSiteAccept();
// Adds one AcceptList row per comma-separated item of Accept.
void ParseAcceptInfo();

// Reads decimal text (surrounding spaces and one sign allowed) within [min, max]: failure 13 for
// text that is no number, 6 for a number outside the range.
std::int64_t ParseNumber(std::string_view text, std::int64_t min, std::int64_t max);
// Every "\" becomes "/", then one trailing "/" is removed.
std::string NormalisePath(std::string_view value);
