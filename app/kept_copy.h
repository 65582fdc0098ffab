// The kept copy and the companion: what a form upload and a resumable one hand on alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
// Makes the kept copy of the first free key from key on by place (which fails with 58 when the
// key's kept copy is another file), and returns the key used.
std::int32_t KeepCopy(std::int32_t key, const std::function<void(std::int32_t key)>& place);
// BaseName + extension next to the program: the companion script (".vbs") or page (".asp").
std::string CompanionPath(std::string_view extension);
// The target of the hand-off: ".vbs?file=" when the companion script exists, else ".asp?file="
// when the companion page exists, else empty (the success page).
std::string_view CompanionTarget();
// The relative URL of the companion: baseName, target, the encoded name, "&key=", the encoded key,
// and "&sha256=" with digest (lower-case hex) when digest is not empty.
std::string CompanionUrl(std::string_view baseName, std::string_view target,
                         std::string_view fileName, std::int32_t key, std::string_view digest = {});
// The hex digest that the companion's URL carries: that of sha256 (raw) under [handoff] Digest,
// else empty.
std::string HandOffDigest(std::string_view sha256);
// Every byte as "%" and two upper-case hexadecimal digits.
std::string PercentEncode(std::string_view text);
