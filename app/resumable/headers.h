// The request headers of the resumable-upload protocol, read as text: no file and no output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

// A non-negative integer as the protocol writes it: digits only, at most 2^63 - 1. None for a
// sign, a space, an empty text or a repeated header that the server joined ("5, 5").
std::optional<std::int64_t> ParseProtocolNumber(std::string_view text);

// True when text holds no control character (below 32, or 127): safe to send back in a header.
bool IsHeaderSafe(std::string_view text);

struct MetadataPair {
  std::string Key;
  std::string Value;  // decoded bytes
};
// Upload-Metadata: comma-separated pairs "key base64" or a bare "key", keys unique, not empty and
// without spaces, commas or control characters, values strict padded Base64. None otherwise.
std::optional<std::vector<MetadataPair>> ParseMetadata(std::string_view text);
// The keys and decoded values of Upload-Metadata text, in order; none for text that is not.
std::vector<std::pair<std::string, std::string>> MetadataList(std::string_view text);
// The decoded value of key in pairs; empty when absent.
std::string MetadataValue(const std::vector<MetadataPair>& pairs, std::string_view key);

struct Checksum {
  platform::HashKind Kind;
  std::string Digest;  // raw bytes
};
// Upload-Checksum: "sha1 <base64>" or "sha256 <base64>" with a digest of the algorithm's length.
// None for any other algorithm or form.
std::optional<Checksum> ParseChecksum(std::string_view text);

enum class ConcatKind { None, Partial, Final };
struct Concat {
  ConcatKind Kind = ConcatKind::None;
  std::vector<std::string> Urls;  // of a final upload, in order
};
// Upload-Concat: "partial", or "final;" and one or more space-separated URLs. None otherwise.
std::optional<Concat> ParseConcat(std::string_view text);
// The id that url names when its path is exactly prefix + "/" + id; a URL may carry a scheme
// and host ("http://host:port") before the path. None for any other URL.
std::optional<std::string> IdOfUploadUrl(std::string_view url, std::string_view prefix);
// The path of an http or https URL ("" for one without a path); any other text as it is.
std::string_view PathOfUrl(std::string_view url);

// An HTTP date (IMF-fixdate) such as "Wed, 25 Jun 2014 16:00:00 GMT" for seconds since 1970.
std::string HttpDate(std::int64_t unixSeconds);
