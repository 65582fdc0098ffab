/*
 * Writes 16 bytes as 32 hexadecimal digits, high half of each byte first; the bytes are random or
 * the front half of a SHA-256 digest.
 */
#include "app/resumable/id.h"

#include <algorithm>

#include "platform/platform.h"

namespace {
constexpr std::string_view kDigits = "0123456789abcdef";
constexpr std::size_t kIdBytes = 16;

std::string Hex(std::string_view bytes) {
  std::string id;
  for (const char byte : bytes) {
    // Unsigned, so that the shift gives an index from 0 to 15: 0xA7 becomes "a7".
    const auto value = static_cast<unsigned char>(byte);
    id += kDigits[value >> 4];
    id += kDigits[value & 0xF];
  }
  return id;
}
}  // namespace

std::string NewUploadId() { return Hex(platform::SecureRandomBytes(kIdBytes)); }

std::string DerivedUploadId(std::string_view seed) {
  platform::Hash hash(platform::HashKind::Sha256);
  hash.Add(seed);
  return Hex(hash.Finish().substr(0, kIdBytes));
}

// Upper-case digits are refused, so an id has a single spelling.
bool IsUploadId(std::string_view text) {
  return text.size() == 2 * kIdBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return kDigits.find(c) != std::string_view::npos;
         });
}
