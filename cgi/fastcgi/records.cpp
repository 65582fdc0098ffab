/*
 * Translates between FastCGI's wire format and plain values. Decoding works on a view that shrinks
 * from the front as lengths and texts are taken, so each check compares with what is left.
 * Encoding appends to a string the caller owns, which lets several records gather in one buffer.
 * Malformed input leaves as a Failure, except in the answer to GET_VALUES, which keeps what was
 * read before the fault.
 */
#include "cgi/fastcgi/records.h"

#include <iterator>
#include <utility>

#include "cgi/checked.h"
#include "platform/failure.h"

namespace fastcgi {
namespace {
std::uint8_t Byte(std::string_view bytes, std::size_t at) {
  // char may be signed. Without the cast a byte such as 0x80 could become negative and spoil the
  // shifts and comparisons built on it.
  return static_cast<std::uint8_t>(bytes[at]);
}

std::uint16_t Big16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(Byte(bytes, at) << 8 | Byte(bytes, at + 1));
}

void PutBig16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

void PutBig32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

Failure Malformed(std::string detail) {
  return Failure(failure::kInvalidArgument, std::string(failure::Description(5)),
                 "FastCGI: " + std::move(detail));
}

// The length at the front of rest, consumed; it is checked against what follows by the caller.
std::uint32_t TakeLength(std::string_view& rest) {
  if (rest.empty()) throw Malformed("a name-value length is missing");
  if (Byte(rest, 0) < 0x80) {
    const std::uint32_t length = Byte(rest, 0);
    rest.remove_prefix(1);
    return length;
  }
  if (rest.size() < 4) throw Malformed("a 4-byte name-value length is cut off");
  // The top bit only marks the long form and is masked off: the bytes 80 00 01 00 give 256.
  const std::uint32_t length = (std::uint32_t{Byte(rest, 0)} & 0x7f) << 24 |
                               std::uint32_t{Byte(rest, 1)} << 16 |
                               std::uint32_t{Byte(rest, 2)} << 8 | Byte(rest, 3);
  rest.remove_prefix(4);
  return length;
}

// The first length bytes of rest, consumed: compared with what is left, never added to a position.
std::string TakeBytes(std::string_view& rest, std::uint32_t length) {
  if (length > rest.size()) throw Malformed("a name-value length runs past the end");
  std::string bytes(rest.substr(0, length));
  rest.remove_prefix(length);
  return bytes;
}

// The pair at the front of rest, consumed.
Pair TakePair(std::string_view& rest) {
  // Both lengths stand before both texts, so they must be taken in this order before any text is.
  const std::uint32_t nameLength = TakeLength(rest);
  const std::uint32_t valueLength = TakeLength(rest);
  Pair pair;
  pair.name = TakeBytes(rest, nameLength);
  pair.value = TakeBytes(rest, valueLength);
  return pair;
}

void PutLength(std::string& out, std::size_t length) {
  // Limiting the length to 31 bits keeps the top bit free for the mark. 127 is written as the byte
  // 7f, 128 as 80 00 00 80.
  const std::int32_t checked = ToInt32(static_cast<long long>(length));
  if (checked < 0x80) {
    out.push_back(static_cast<char>(checked));
  } else {
    PutBig32(out, static_cast<std::uint32_t>(checked) | 0x80000000u);
  }
}
}  // namespace

Header DecodeHeader(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) throw Malformed("a record header is cut off");
  if (Byte(bytes, 0) != kVersion)
    throw Malformed("a record of version " + std::to_string(Byte(bytes, 0)));
  return {Byte(bytes, 1), Big16(bytes, 2), Big16(bytes, 4), Byte(bytes, 6)};
}

BeginRequest DecodeBeginRequest(std::string_view content) {
  if (content.size() != 8) throw Malformed("a BEGIN_REQUEST body is not 8 bytes");
  // Only the keep-connection bit of the flags is looked at. Other flag bits and the last five
  // bytes are ignored.
  return {Big16(content, 0), (Byte(content, 2) & kKeepConn) != 0};
}

void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t requestId,
                  std::string_view content) {
  // Narrowed before anything is appended, so that a content too long for the field leaves no
  // partial record in out.
  const auto length = static_cast<std::uint16_t>(
      CheckedNarrow<std::uint16_t>(static_cast<long long>(content.size())));
  // The outer remainder turns 8 into 0 for a content that already fits: 13 bytes get 3 of padding,
  // 16 get none. The header is 8 bytes itself, so the whole record stays a multiple of 8.
  const auto padding = static_cast<std::uint8_t>((8 - length % 8) % 8);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(type));
  PutBig16(out, requestId);
  PutBig16(out, length);
  out.push_back(static_cast<char>(padding));
  out.push_back('\0');
  out.append(content).append(padding, '\0');
}

void AppendStream(std::string& out, std::uint8_t type, std::uint16_t requestId,
                  std::string_view bytes) {
  // 70000 bytes become records of 65535 and 4465. Empty input writes nothing because an empty
  // record marks the end of a FastCGI stream, so that mark has to be written with AppendRecord.
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kMaxContent);
    AppendRecord(out, type, requestId, piece);
    bytes.remove_prefix(piece.size());
  }
}

std::string EndRequestBody(std::uint32_t appStatus, std::uint8_t protocolStatus) {
  std::string body;
  PutBig32(body, appStatus);
  body.push_back(static_cast<char>(protocolStatus));
  body.append(3, '\0');
  return body;
}

std::string UnknownTypeBody(std::uint8_t type) {
  std::string body(1, static_cast<char>(type));
  body.append(7, '\0');
  return body;
}

// All or nothing: a fault in a later pair discards the earlier ones too. Each pair takes at least
// its two length bytes, so the loop comes to an end.
std::vector<Pair> DecodePairs(std::string_view bytes) {
  std::vector<Pair> pairs;
  while (!bytes.empty()) pairs.push_back(TakePair(bytes));
  return pairs;
}

void AppendPair(std::string& out, std::string_view name, std::string_view value) {
  PutLength(out, name.size());
  PutLength(out, value.size());
  out.append(name).append(value);
}

std::string GetValuesResult(std::string_view request) {
  constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"FCGI_MAX_CONNS", "1"}, {"FCGI_MAX_REQS", "1"}, {"FCGI_MPXS_CONNS", "0"}};
  bool asked[std::size(kKnown)] = {};
  try {
    while (!request.empty()) {
      const Pair pair = TakePair(request);
      // Gathers flags instead of writing answers at once, which is what makes repeated names count
      // once. The full answer is 51 bytes (17, 16 and 18).
      for (std::size_t i = 0; i < std::size(kKnown); ++i) asked[i] |= pair.name == kKnown[i].first;
    }
  } catch (const Failure&) {
    // The names before a pair that runs past the end are answered.
  }
  std::string body;
  for (std::size_t i = 0; i < std::size(kKnown); ++i) {
    if (asked[i]) AppendPair(body, kKnown[i].first, kKnown[i].second);
  }
  return body;
}

}  // namespace fastcgi
