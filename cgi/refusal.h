// How a request that the site's rules turn down ends: a page that names the rule, and no file
// kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The lines of a refusal page: what was refused and the rule that refused it, both HTML already.
std::vector<std::string> RefusalPageLines(std::string_view what, std::string_view rule);
// Ends the request with status and page: the temporary files are removed before anything is
// written, the outcome is "refused", and the request ends as every request does (EndRequest), the
// body it did not read taken and dropped, so that the client still sending sees the page.
[[noreturn]] void EndWithRefusal(int status, const std::vector<std::string>& page);
