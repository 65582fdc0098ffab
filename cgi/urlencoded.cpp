/*
 * Decodes URL-encoded fields from a request body or from a text that the caller passes. The body
 * is read in blocks from the request state's input handle, then ParseQueryString cuts it into
 * pieces and hands each to StoreField. Only values go through Unescape; names are passed on as
 * they arrive. Each public function runs in a Trap under its own name.
 */
#include "cgi/urlencoded.h"

#include <algorithm>

#include "cgi/body_input.h"
#include "cgi/checked.h"
#include "cgi/error_trap.h"
#include "cgi/form_fields.h"
#include "cgi/limits.h"
#include "cgi/request_state.h"
#include "cgi/text.h"

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw Failure(failure::kTypeMismatch);
}

// The body grows as it arrives; nothing is reserved for a length the client only claims.
std::string ReadWholeBody(std::int32_t length) {
  std::string body;
  // A length of 0 or -1 skips the loop and gives an empty body, which yields no fields.
  std::int64_t left = length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(kBodyReadMax)));
    const std::size_t had = body.size();
    // The string is lengthened to give the read its room, then cut back to the bytes that came.
    body.resize(had + want);
    const std::size_t got = ReadBody(State.InputHandle, body.data() + had, want, left);
    body.resize(had + got);
    left -= static_cast<std::int64_t>(got);
    if (got < want) break;
  }
  return body;
}
}  // namespace

void GetURLEncodedInut() {
  Trap("GetURLEncodedInut", [] {
    const std::int32_t length = State.Variables.ContentLength;
    if (length < -1) throw Failure(failure::kInvalidArgument);
    // This stands before the read, so a failure here leaves the body unread.
    CheckHeadLimits(false);
    ParseQueryString(ReadWholeBody(length));
  });
}

void ParseQueryString(std::string_view text) {
  Trap("ParseQueryString", [&] {
    // Only an empty last piece is dropped: "a&&b" still stores a field with an empty name between
    // the two.
    std::vector<std::string_view> pieces = Split(text, "&");
    // A text that ends with "&", or is empty, has no piece after it.
    if (pieces.back().empty()) pieces.pop_back();
    for (const std::string_view piece : pieces) {
      const std::int16_t equals = Find(piece, "=");
      const std::string_view name = equals == 0 ? piece : Left(piece, equals - 1);
      // The first "=" divides the piece, so "a=b=c" has the value "b=c". For "a=" the position
      // equals the size and the value is empty, as it is without any "=".
      if (equals != 0 && static_cast<std::size_t>(equals) < piece.size()) {
        StoreField(name, Unescape(Mid(piece, equals + 1)));
      } else {
        StoreField(name, "");
      }
    }
  });
}

std::string Unescape(std::string_view text) {
  return Trap("Unescape", [&] {
    std::string plain(text);
    if (const auto last = plain.rfind('+'); last != std::string::npos) {
      // Called for its failure alone: a "+" past position 32767 is failure 6.
      ToInt16(static_cast<long long>(last) + 1);
    }
    // This must come before the "%" decoding, or a plus sign sent as %2B would become a blank too.
    std::replace(plain.begin(), plain.end(), '+', ' ');
    std::string out;
    std::string_view rest = plain;
    for (std::int16_t percent = Find(rest, "%"); percent != 0; percent = Find(rest, "%")) {
      // Positions count from the start of rest, not of the whole text. At 32766 the second digit
      // would stand at 32768, past the 16-bit range.
      if (percent >= 32766) throw Failure(failure::kOverflow);
      out.append(Left(rest, percent - 1));
      const std::string_view pair = Mid(rest, percent + 1, 2);
      if (pair.size() < 2) throw Failure(failure::kTypeMismatch);
      out += static_cast<char>(HexDigit(pair[0]) * 16 + HexDigit(pair[1]));
      // For "a%41b" percent is 2, the pair "41" gives 4 * 16 + 1 = 65, "A", and rest becomes "b".
      // Decoded bytes never return to rest, so "%2541" ends as "%41".
      rest = Mid(rest, percent + 3);
    }
    out.append(rest);
    return out;
  });
}
