// Byte search: the portable search that the Windows build runs agrees with the search of the
// native build (glibc's memmem) and with std::string_view::find. The input's first byte is a
// needle length and its second a position; the needle follows them, the haystack is the rest.
// A second needle is cut out of the haystack at that position, so that it surely occurs.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "cgi/text.h"
#include "fuzz/fuzz_request.h"

namespace {
void Compare(std::string_view haystack, std::string_view needle) {
  const std::size_t found = FindBytes(haystack, needle);
  fuzz::Require(FindBytesPortable(haystack, needle) == found,
                "the portable search differs from memmem");
  const std::size_t expected =
      needle.empty() && haystack.empty() ? std::string_view::npos : haystack.find(needle);
  fuzz::Require(found == expected, "the search differs from std::string_view::find");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t length = std::min<std::size_t>(data[0], input.size());
  const std::string_view haystack = input.substr(length);
  Compare(haystack, input.substr(0, length));
  if (!haystack.empty()) Compare(haystack, haystack.substr(data[1] % haystack.size(), length));
  return 0;
}
