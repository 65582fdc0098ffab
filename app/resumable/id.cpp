#include "app/resumable/id.h"

#include <algorithm>

#include "platform/platform.h"

namespace {
constexpr std::string_view kDigits = "0123456789abcdef";
constexpr std::size_t kIdBytes = 16;
}  // namespace

std::string NewUploadId() {
  std::string id;
  for (const char byte : platform::SecureRandomBytes(kIdBytes)) {
    const auto value = static_cast<unsigned char>(byte);
    id += kDigits[value >> 4];
    id += kDigits[value & 0xF];
  }
  return id;
}

bool IsUploadId(std::string_view text) {
  return text.size() == 2 * kIdBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return kDigits.find(c) != std::string_view::npos;
         });
}
