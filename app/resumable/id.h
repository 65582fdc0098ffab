// Resumable upload ids: 128 bits from the system's secure random source, as 32 lower-case
// hexadecimal digits, so that an id names no path but its own files.
#pragma once

#include <string>
#include <string_view>

// A fresh id.
std::string NewUploadId();
// The id that seed always gives: the first 128 bits of its SHA-256. Seeded with ids that only
// their client knows, it is as hard to guess as they are.
std::string DerivedUploadId(std::string_view seed);
// True when text is exactly one id: 32 characters, each 0-9 or a-f.
bool IsUploadId(std::string_view text);
