/*
 * Cuts, searches and converts byte text by plain byte values, without a locale. The cutting
 * functions return views into the caller's text, so that text must outlive them, while the case
 * and escape functions build new strings. Split is made of Find, Left and DropFront, and so takes
 * over their position limit and failures.
 */
#include "cgi/text.h"

#include <algorithm>
#include <charconv>

#include "cgi/checked.h"
#include "platform/failure.h"

namespace {
void RequireNonNegative(long long n) {
  if (n < 0) throw Failure(failure::kInvalidArgument);
}
}  // namespace

std::string_view Left(std::string_view text, long long n) {
  RequireNonNegative(n);
  return text.substr(0, static_cast<std::size_t>(std::min<long long>(n, text.size())));
}

std::string_view Right(std::string_view text, long long n) {
  RequireNonNegative(n);
  const auto count = static_cast<std::size_t>(std::min<long long>(n, text.size()));
  return text.substr(text.size() - count);
}

std::string_view Mid(std::string_view text, long long i, long long n) {
  if (i < 1) throw Failure(failure::kInvalidArgument);
  RequireNonNegative(n);
  // substr throws std::out_of_range for a start beyond the end; a position past the text gives an
  // empty view here instead.
  if (static_cast<unsigned long long>(i) > text.size()) return {};
  return text.substr(static_cast<std::size_t>(i - 1), static_cast<std::size_t>(n));
}

std::string_view Mid(std::string_view text, long long i) {
  return Mid(text, i, static_cast<long long>(text.size()));
}

std::int16_t Find(std::string_view text, std::string_view what) {
  const std::size_t at = FindBytes(text, what);
  if (at == std::string_view::npos) return 0;
  // FindBytes counts from 0, so a match at offset 32766 is the last that still fits, as position
  // 32767.
  return ToInt16(static_cast<long long>(at) + 1);
}

std::string_view DropFront(std::string_view text, long long n) {
  // An n past the length makes the count negative, which Right refuses.
  return Right(text, static_cast<long long>(text.size()) - n);
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  // Only A to Z change; bytes above 127 pass through, so multi-byte UTF-8 characters stay whole.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  return out;
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  // With "a,,b," the rest goes from ",b," to "b," to an empty text, where Find yields 0 and the
  // last, empty piece is added. The result therefore has at least one piece, even for an empty
  // text.
  for (;;) {
    const std::int16_t at = Find(text, separator);
    if (at == 0) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(Left(text, at - 1));
    text = DropFront(text, at - 1 + static_cast<long long>(separator.size()));
  }
}

std::optional<std::int64_t> ParseDigits(std::string_view text) {
  // from_chars alone would take a leading minus sign.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // The digits are already checked, so what can still fail is the range: 9223372036854775808 gives
  // none.
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{}) {
    return std::nullopt;
  }
  return value;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}
