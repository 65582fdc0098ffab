/*
 * Picks a six-digit key for an upload, stores the file under a name built from that key, and
 * builds the URL that hands it on to a companion. ChooseUploadKey starts at a random key and
 * probes past names already on disk, but reserves nothing. KeepCopy therefore moves on by itself
 * when a name is taken in the meantime, and the URL must carry the key it returns, not the one
 * first chosen.
 */
#include "app/kept_copy.h"

#include "cgi/checked.h"
#include "cgi/file_check.h"
#include "cgi/request_state.h"
#include "platform/platform.h"

namespace {
// DrawKey spells this range out again as 900000.0 and 100000.0, so a change to either bound has to
// be made there too.
constexpr std::int32_t kFirstKey = 100000;
constexpr std::int32_t kLastKey = 999999;
constexpr std::int32_t kKeyCount = kLastKey - kFirstKey + 1;
}  // namespace

// Truncated, not rounded: the integer part of the scaled fraction.
std::int32_t DrawKey(double r) { return ToInt32(static_cast<long long>(r * 900000.0 + 100000.0)); }

std::int32_t NextKey(std::int32_t key) { return key >= kLastKey ? kFirstKey : key + 1; }

std::int32_t ProbeKey(std::int32_t key, const std::function<bool(std::int32_t)>& taken) {
  // The count ends the loop, not the key: from 999999 probing goes on at 100000, and a full range
  // stops after 900000 probes instead of circling forever.
  for (std::int32_t probes = 0; probes < kKeyCount; ++probes, key = NextKey(key)) {
    if (!taken(key)) return key;
  }
  throw Failure(failure::kFileAlreadyExists);
}

std::string KeptCopyPath(std::int32_t key) {
  return platform::JoinPath(platform::ProgramDir(),
                            platform::BaseName() + "_" + std::to_string(key) + ".dat");
}

std::int32_t ChooseUploadKey() {
  return ProbeKey(DrawKey(platform::RandomFraction()),
                  [](std::int32_t key) { return platform::FileExists(KeptCopyPath(key)); });
}

std::int32_t KeepCopy(std::int32_t key, const std::function<void(std::int32_t key)>& place) {
  for (std::int32_t tries = 0; tries < kKeyCount; ++tries, key = NextKey(key)) {
    try {
      place(key);
      return key;
    } catch (const Failure& f) {
      // Another request took this name since the probe: try the next key.
      if (f.number() != failure::kFileAlreadyExists) throw;
    }
  }
  throw Failure(failure::kFileAlreadyExists);
}

std::string CompanionPath(std::string_view extension) {
  return platform::JoinPath(platform::ProgramDir(), platform::BaseName() + std::string(extension));
}

std::string_view CompanionTarget() {
  if (platform::FileExists(CompanionPath(".vbs"))) return ".vbs?file=";
  if (platform::FileExists(CompanionPath(".asp"))) return ".asp?file=";
  return {};
}

std::string CompanionUrl(std::string_view baseName, std::string_view target,
                         std::string_view fileName, std::int32_t key, std::string_view digest) {
  std::string url = std::string(baseName)
                        .append(target)
                        .append(PercentEncode(fileName))
                        .append("&key=")
                        .append(PercentEncode(std::to_string(key)));
  // The digest goes in unencoded, so it must hold only characters that a query allows, as the hex
  // from HandOffDigest does.
  if (!digest.empty()) url.append("&sha256=").append(digest);
  return url;
}

std::string HandOffDigest(std::string_view sha256) {
  return State.Settings.DigestInHandOff ? HexOf(sha256) : std::string();
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, because where char is signed a byte from 0x80 up would be negative and c >> 4 would
  // index before kHex; 0xE9 gives "%E9".
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}
