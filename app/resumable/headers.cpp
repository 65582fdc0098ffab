/*
 * Reads the protocol's header values into typed results and writes dates in the HTTP form. The
 * parsers give none for a malformed value as a whole, never the part that could be read, so a
 * caller can refuse the request on that alone. ParseConcat splits out URLs without judging them;
 * IdOfUploadUrl is what ties a URL to an upload id.
 */
#include "app/resumable/headers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <set>

#include "app/resumable/id.h"
#include "cgi/text.h"

namespace {
bool IsKey(std::string_view key) {
  return !key.empty() && IsHeaderSafe(key) && key.find_first_of(" ,") == std::string_view::npos;
}
}  // namespace

std::optional<std::int64_t> ParseProtocolNumber(std::string_view text) {
  // More than the 19 digits of 2^63 - 1 are refused, leading zeros or not.
  if (text.size() > 19) return std::nullopt;
  return ParseDigits(text);
}

bool IsHeaderSafe(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte of 128 or more is negative and would count as below 32
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
  });
}

std::optional<std::vector<MetadataPair>> ParseMetadata(std::string_view text) {
  std::vector<MetadataPair> pairs;
  std::set<std::string, std::less<>> keys;
  for (const std::string_view item : Split(text, ",")) {
    const std::string_view pair = Trim(item, kBlanks);
    const auto space = pair.find(' ');
    const std::string_view key = pair.substr(0, space);
    // The test for npos is needed: npos + 1 wraps to 0, and a bare key would become its own value.
    // "filename d29ybGQ=" gives the key "filename" and the value "world".
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : pair.substr(space + 1);
    // One bad or repeated key refuses the whole header: "a QQ==,a Qg==" fails at the second "a".
    // Keys compare by exact bytes, so "Name" and "name" may stand together.
    if (!IsKey(key) || !keys.insert(std::string(key)).second) return std::nullopt;
    auto decoded = platform::Base64Decode(value);
    if (!decoded) return std::nullopt;
    pairs.push_back({std::string(key), std::move(*decoded)});
  }
  return pairs;
}

std::vector<std::pair<std::string, std::string>> MetadataList(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> list;
  const auto pairs = ParseMetadata(text);
  if (!pairs) return list;
  for (const MetadataPair& pair : *pairs) list.emplace_back(pair.Key, pair.Value);
  return list;
}

// A bare key and an absent one both give empty text, so a caller cannot tell them apart here.
std::string MetadataValue(const std::vector<MetadataPair>& pairs, std::string_view key) {
  const auto found = std::find_if(pairs.begin(), pairs.end(),
                                  [&](const MetadataPair& pair) { return pair.Key == key; });
  return found == pairs.end() ? std::string() : found->Value;
}

std::optional<Checksum> ParseChecksum(std::string_view text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view algorithm = text.substr(0, space);
  Checksum checksum{platform::HashKind::Sha1, {}};
  std::size_t length = 20;
  if (algorithm == "sha256") {
    checksum.Kind = platform::HashKind::Sha256;
    length = 32;
  } else if (algorithm != "sha1") {
    return std::nullopt;
  }
  auto digest = platform::Base64Decode(text.substr(space + 1));
  // The length is that of the decoded bytes, so a 32-byte digest labelled sha1 is refused here
  // rather than failing a later comparison.
  if (!digest || digest->size() != length) return std::nullopt;
  checksum.Digest = std::move(*digest);
  return checksum;
}

std::optional<Concat> ParseConcat(std::string_view text) {
  if (text == "partial") return Concat{ConcatKind::Partial, {}};
  constexpr std::string_view kFinal = "final;";
  if (text.substr(0, kFinal.size()) != kFinal) return std::nullopt;
  Concat concat{ConcatKind::Final, {}};
  for (const std::string_view url : Split(Trim(text.substr(kFinal.size()), kBlanks), " ")) {
    // Extra spaces between URLs leave empty pieces, which are dropped. Order and repeats are kept,
    // and "final;" with nothing after it ends as none below.
    if (!url.empty()) concat.Urls.emplace_back(url);
  }
  if (concat.Urls.empty()) return std::nullopt;
  return concat;
}

std::string_view PathOfUrl(std::string_view url) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (url.substr(0, scheme.size()) == scheme) {
      const auto path = url.find('/', scheme.size());
      return path == std::string_view::npos ? std::string_view() : url.substr(path);
    }
  }
  return url;
}

std::optional<std::string> IdOfUploadUrl(std::string_view url, std::string_view prefix) {
  url = PathOfUrl(url);
  if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
  url.remove_prefix(prefix.size());
  // The slash test keeps the prefix "/files" from matching "/files2/" and an id. A query or a
  // trailing slash after the id fails IsUploadId, and the host is not compared at all.
  if (url.empty() || url.front() != '/' || !IsUploadId(url.substr(1))) return std::nullopt;
  return std::string(url.substr(1));
}

std::string HttpDate(std::int64_t unixSeconds) {
  using namespace std::chrono;
  constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds time{seconds{unixSeconds}};
  // floor rounds towards the past, so the time of day stays from 0 to 86399 even before 1970: -1
  // gives 23:59:59 on 31 Dec 1969. For 1403712000 the day is 25 Jun 2014 and 57600 seconds remain,
  // which is 16:00:00.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}
