// Resumable upload ids: 128 bits from the system's secure random source, as 32 lower-case
// hexadecimal digits, so that an id names no path but its own files.
#pragma once

#include <string>
#include <string_view>

// A fresh id.
std::string NewUploadId();
// True when text is exactly one id: 32 characters, each 0-9 or a-f.
bool IsUploadId(std::string_view text);
