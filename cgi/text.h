// Text operations on byte text with the request layer's rules: 1-based positions held as 16-bit
// values (failure 6 past 32767), a search yields 0 when nothing is found, and a negative count or
// length is failure 5.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The first n characters; the whole text when n is at least its length.
std::string_view Left(std::string_view text, long long n);
// The last n characters; the whole text when n is at least its length.
std::string_view Right(std::string_view text, long long n);
// n characters from 1-based position i, shorter when the text ends first.
std::string_view Mid(std::string_view text, long long i, long long n);
// Everything from 1-based position i.
std::string_view Mid(std::string_view text, long long i);
// 1-based position of the first occurrence of what, 0 when absent.
std::int16_t Find(std::string_view text, std::string_view what);
// The text without its first n characters (n past the length is failure 5).
std::string_view DropFront(std::string_view text, long long n);

// Byte-wise search without the 16-bit rule, linear in the worst case; npos when absent. An empty
// needle is found at 0, except in an empty haystack (cgi/find_bytes.cpp).
std::size_t FindBytes(std::string_view haystack, std::string_view needle);
// The same search as the Windows build runs it (SSE2 and Boyer-Moore, no AVX2 and no glibc),
// named apart so that the tests and the fuzz targets hold it to the native one.
std::size_t FindBytesPortable(std::string_view haystack, std::string_view needle);

std::string LowerCase(std::string_view text);
std::string UpperCase(std::string_view text);
// The text without the bytes of blanks at both ends.
std::string_view Trim(std::string_view text, std::string_view blanks);
// Blanks as the settings file and the HTTP headers have them.
inline constexpr std::string_view kBlanks = " \t";
// The pieces between the separators, in order, an empty one wherever two separators meet or one
// ends the text: "a,,b," gives a, "", b, "". Positions are 16-bit, as Find has them: a separator
// more than 32767 bytes after the last is failure 6.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator);
// A whole number written as digits only (no sign, no blank), at most 2^63 - 1; none otherwise.
std::optional<std::int64_t> ParseDigits(std::string_view text);
// & < > " written as &amp; &lt; &gt; &quot;, so that outside input shows as text in a page.
std::string HtmlEscape(std::string_view text);
