// The upload application: what a decoded request gets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Chooses the key, then hands on the upload, serves the form page, or, from a command line,
// keeps a copy of the named file and starts the companion script.
void CGI_Main();

// The one line of the redirect page that sends the browser on to the companion; digest, when not
// empty, is added to the companion's query (CompanionUrl).
std::string RedirectLine(std::string_view baseName, std::string_view target,
                         std::string_view fileName, std::int32_t key, std::string_view digest = {});
