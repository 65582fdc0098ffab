/*
 * Builds the CGI environment of a resumable upload request, takes values out of the program's
 * answer and composes the answers a test expects. What differs from run to run, the expiry dates
 * and the upload ids, is either masked so that whole answers can be compared, or read through
 * HeaderOf. Refusals are built on the same head as other answers, and checksums are a platform
 * hash passed through the Base64 encoder here. The functions share no state; a malformed date is
 * reported as a test failure and does not stop the caller.
 */
#include "tests/resumable_client.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "platform/platform.h"

namespace harness {

namespace {
// The "=" is part of the match, so a longer name with the same beginning does not count, while a
// header given with an empty value does.
bool Sets(const std::vector<std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
    return h.rfind(std::string(name) + "=", 0) == 0;
  });
}
}  // namespace

// A default for the protocol version, content type or content length is added only when
// request.headers does not set that name, so a test can replace it without a duplicate entry.
std::vector<std::string> TusEnv(const TusRequest& request) {
  std::vector<std::string> env = {"REQUEST_METHOD=" + request.method,
                                  "SCRIPT_NAME=" + std::string(kScriptName)};
  if (!Sets(request.headers, "HTTP_TUS_RESUMABLE")) env.push_back("HTTP_TUS_RESUMABLE=1.0.0");
  if (!request.path.empty()) env.push_back("PATH_INFO=" + request.path);
  // A PATCH gets a type and a length even with an empty body, and its length is then 0.
  if ((request.method == "PATCH" || !request.body.empty()) &&
      !Sets(request.headers, "CONTENT_TYPE")) {
    env.push_back("CONTENT_TYPE=application/offset+octet-stream");
  }
  if ((request.method == "PATCH" || !request.body.empty()) &&
      !Sets(request.headers, "CONTENT_LENGTH")) {
    env.push_back("CONTENT_LENGTH=" + std::to_string(request.body.size()));
  }
  env.insert(env.end(), request.headers.begin(), request.headers.end());
  return env;
}

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// True when word is one of the three-letter names in the blank-separated list.
bool IsOneOf(std::string_view word, std::string_view list) {
  // Names start at 0, 4, 8 and so on, so "Tue" at 4 passes, while "n T" at 2 has the right size
  // but is refused.
  const std::size_t at = list.find(word);
  return word.size() == 3 && at != std::string_view::npos && at % 4 == 0;
}

// An HTTP date as the program writes it, such as "Tue, 22 Dec 2026 07:30:00 GMT".
bool IsHttpDate(std::string_view text) {
  constexpr std::string_view kShape = "Www, 00 Mmm 0000 00:00:00 GMT";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char want = kShape[i];
    // A 0 in the shape asks for a digit, and a letter lets any character through, because the
    // names and GMT are compared below. Blanks, commas and colons must match exactly.
    if (want == '0' ? !IsDigit(text[i]) : (!std::isalpha(want) && text[i] != want)) return false;
  }
  return IsOneOf(text.substr(0, 3), "Mon Tue Wed Thu Fri Sat Sun") &&
         IsOneOf(text.substr(8, 3), "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec") &&
         text.substr(26) == "GMT";
}

// Every Upload-Expires value written as <date>; each must be an HTTP date.
std::string MaskedDates(std::string text) {
  constexpr std::string_view kName = "Upload-Expires: ";
  for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at)) {
    // Moving past the name lets the next search go on from the value, so the loop advances even
    // when a bad date is left in place.
    at += kName.size();
    const std::size_t end = std::min(text.find("\r\n", at), text.size());
    const std::string value = text.substr(at, end - at);
    EXPECT_TRUE(IsHttpDate(value)) << "an Upload-Expires value is not an HTTP date: " << value;
    if (IsHttpDate(value)) text.replace(at, end - at, "<date>");
  }
  return text;
}

// Each run of 32 lower-case hexadecimal digits, taken from the left, written as <id>.
std::string MaskedIds(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Near the end substr gives fewer than 32 characters, which are copied as they are. A run of
    // 40 digits becomes one mark and the 8 digits left over.
    const std::string_view next = text.substr(i, 32);
    if (next.size() == 32 && std::all_of(next.begin(), next.end(), IsLowerHex)) {
      out += "<id>";
      i += 32;
    } else {
      out += text[i++];
    }
  }
  return out;
}
}  // namespace

std::string Masked(std::string_view out) { return MaskedIds(MaskedDates(std::string(out))); }

std::string HeaderOf(std::string_view out, std::string_view name) {
  const std::string prefix = "\r\n" + std::string(name) + ": ";
  // The line break put in front lets the first header line match too, while a name in the middle
  // of a line does not. A missing header gives an empty string.
  const std::string text = "\r\n" + std::string(out);
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  return text.substr(start, text.find("\r\n", start) - start);
}

std::chrono::system_clock::time_point ExpiresAt(std::string_view out) {
  const std::string value = HeaderOf(out, "Upload-Expires");
  std::tm fields{};
  // strptime returns null on a mismatch and otherwise the first unread character, so both are
  // checked to refuse trailing text. timegm then reads the fields as UTC, whatever the local time
  // zone.
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &fields);
  EXPECT_TRUE(end && *end == '\0') << "no Upload-Expires date in " << out;
  return std::chrono::system_clock::from_time_t(timegm(&fields));
}

void ExpireRecord(const fs::path& record) {
  std::string text = ReadFile(record);
  const auto at = text.find("expires=");
  // Only the value up to the line's end is replaced. The record must have the key: without it,
  // replace throws std::out_of_range.
  text.replace(at, text.find('\n', at) - at, "expires=1");
  WriteFile(record, text);
}

std::string CreatedId(std::string_view out) {
  const std::string location = HeaderOf(out, "Location");
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole value is returned, or
  // nothing when there is no Location.
  return location.substr(location.rfind('/') + 1);
}

std::string TusHead(std::string_view status, const std::vector<std::string>& lines) {
  std::string head = "Status: " + std::string(status) + "\r\nTus-Resumable: 1.0.0\r\n";
  for (const std::string& line : lines) head += line + "\r\n";
  return head + "\r\n";
}

std::string TusRefusal(std::string_view status, std::string_view message,
                       const std::vector<std::string>& lines) {
  std::vector<std::string> all = lines;
  all.push_back("Content-Type: text/plain");
  return TusHead(status, all) + std::string(message) + "\r\n";
}

std::string Base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the rest of
    // the group.
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    // A group of n bytes gives n + 1 digits, then padding to four.
    const std::size_t digits = std::min<std::size_t>(bytes.size() - i, 3) + 1;
    for (std::size_t k = 0; k < 4; ++k) {
      // For the single byte "a" the group is 0x610000 and digits is 2: the shifts by 18 and 12
      // give 24 and 16, so the text is "YQ==".
      out += k < digits ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

std::string Sha1Checksum(std::string_view bytes) {
  platform::Hash hash(platform::HashKind::Sha1);
  hash.Add(bytes);
  return "sha1 " + Base64(hash.Finish());
}

}  // namespace harness
