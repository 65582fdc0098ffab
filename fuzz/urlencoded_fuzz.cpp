// URL-encoded decoding: the input is a query string, split into form fields, and the same text
// unescaped on its own. After each input the field names are distinct, and a text without "%"
// unescapes to itself with "+" read as a blank.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/request_state.h"
#include "cgi/urlencoded.h"
#include "fuzz/fuzz_request.h"

namespace {
void CheckDistinctNames() {
  for (std::int16_t i = 0; i < State.FieldCount; ++i) {
    for (std::int16_t j = 0; j < i; ++j) {
      fuzz::Require(State.FormFields[static_cast<std::size_t>(i)].Name !=
                        State.FormFields[static_cast<std::size_t>(j)].Name,
                    "two form fields share a name");
    }
  }
}

void CheckUnescape(std::string_view text) {
  std::string plain;
  fuzz::ResetRequest();
  if (fuzz::EndsRequest([&] { plain = Unescape(text); })) return;
  fuzz::Require(plain.size() <= text.size(), "unescaping made the text longer");
  if (text.find('%') != std::string_view::npos) return;
  std::string expected(text);
  std::replace(expected.begin(), expected.end(), '+', ' ');
  fuzz::Require(plain == expected, "a text without escapes changed beyond its blanks");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::ResetRequest();
  if (!fuzz::EndsRequest([&] { ParseQueryString(input); })) CheckDistinctNames();
  CheckUnescape(input);
  return 0;
}
