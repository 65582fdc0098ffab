// The status lines that the program sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The reason phrase of an HTTP status code that the program uses; none for any other code.
std::optional<std::string_view> ReasonPhrase(int status);
// The status line text of a status code: "204 No Content", "460 Checksum Mismatch"; "Error" for
// a code without a phrase.
std::string StatusText(int status);
