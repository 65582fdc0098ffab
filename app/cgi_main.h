// The upload application: what a decoded request gets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

// Chooses the key, then hands on the upload, serves the form page, or, from a command line,
// keeps a copy of the named file and starts the companion script.
void CGI_Main();

// The key that a fraction r in [0, 1) draws: the integer part of r * 900000 + 100000.
std::int32_t DrawKey(double r);
// The key after key, wrapping from 999999 to 100000.
std::int32_t NextKey(std::int32_t key);
// From key on, the first key that taken does not report; failure 58 when all 900000 are taken.
std::int32_t ProbeKey(std::int32_t key, const std::function<bool(std::int32_t)>& taken);
// ProgramDir + separator + BaseName + "_" + key + ".dat".
std::string KeptCopyPath(std::int32_t key);
// A freshly drawn key, probed on from there to the first whose kept copy does not exist.
std::int32_t ChooseUploadKey();
// Makes the kept copy of the first free key from key on from source, exclusively, by place (a
// copy unless told otherwise), and returns the key used.
std::int32_t KeepCopy(const std::string& source, std::int32_t key,
                      void (*place)(const std::string& source,
                                    const std::string& target) = platform::CopyFileExclusive);
// The target of the hand-off: ".vbs?file=" when the companion script exists, else ".asp?file="
// when the companion page exists, else empty (the success page).
std::string_view CompanionTarget();
// The relative URL of the companion: baseName, target, the encoded name, "&key=", the encoded key.
std::string CompanionUrl(std::string_view baseName, std::string_view target,
                         std::string_view fileName, std::int32_t key);
// The one line of the redirect page that sends the browser on to the companion.
std::string RedirectLine(std::string_view baseName, std::string_view target,
                         std::string_view fileName, std::int32_t key);
// Every byte as "%" and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text);
