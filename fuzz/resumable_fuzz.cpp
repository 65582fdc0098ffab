// The resumable mode's header, metadata and record parsing: every parser reads the same input.
// What a parser accepts must hold up: numbers print back to their digits, metadata keys are
// unique and header-safe, checksums have their algorithm's length, upload URLs end in their id,
// and a record that was read formats to a text that reads back the same.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/resumable/headers.h"
#include "app/resumable/id.h"
#include "app/resumable/record.h"
#include "fuzz/fuzz_request.h"
#include "platform/platform.h"

namespace {
// Leading zeros are taken off before comparing, since to_string writes none: "007" must print as
// "7", and "000" is compared with "0". A value that wrapped around on overflow would show here as
// different digits.
void CheckNumber(std::string_view input) {
  const auto number = ParseProtocolNumber(input);
  if (!number) return;
  const auto digits = input.find_first_not_of('0');
  const std::string_view significant =
      digits == std::string_view::npos ? std::string_view("0") : input.substr(digits);
  fuzz::Require(std::to_string(*number) == significant, "a number does not print as its digits");
}

void CheckMetadata(std::string_view input) {
  const auto pairs = ParseMetadata(input);
  if (!pairs) return;
  std::set<std::string> keys;
  for (const MetadataPair& pair : *pairs) {
    fuzz::Require(IsHeaderSafe(pair.Key) && pair.Key.find_first_of(" ,") == std::string::npos,
                  "a metadata key holds a blank, a comma or a control character");
    // insert reports false for a key already in the set, which is how a repeated key is caught.
    fuzz::Require(keys.insert(pair.Key).second, "a metadata key came twice");
    fuzz::Require(pair.Value.size() <= input.size(), "a value decoded longer than its text");
  }
}

void CheckBase64(std::string_view input) {
  const auto bytes = platform::Base64Decode(input);
  // Checked before the early return, so that disagreement shows both ways: a refused text of good
  // form and an accepted one of bad form.
  fuzz::Require(bytes.has_value() == platform::IsPaddedBase64(input),
                "the decoder and the form check disagree");
  if (!bytes) return;
  // Every four characters stand for three bytes, less one for each "=" at the end: "QQ==" has
  // padding 2 and must give 4 / 4 * 3 - 2 = 1 byte. An empty input has no last character to find,
  // so its padding is set to 0 below.
  const std::size_t padding = input.size() - input.find_last_not_of('=') - 1;
  fuzz::Require(bytes->size() == input.size() / 4 * 3 - (input.empty() ? 0 : padding),
                "Base64 decoded to the wrong length");
}

void CheckChecksumAndConcat(std::string_view input) {
  if (const auto sum = ParseChecksum(input)) {
    // Digest holds raw bytes, not hexadecimal text: 20 for SHA-1, and 32 for whatever other kind
    // the parser accepts.
    const std::size_t want = sum->Kind == platform::HashKind::Sha1 ? 20 : 32;
    fuzz::Require(sum->Digest.size() == want, "a checksum digest has the wrong length");
  }
  if (const auto concat = ParseConcat(input); concat && concat->Kind == ConcatKind::Final) {
    fuzz::Require(!concat->Urls.empty(), "a final concatenation names no upload");
    for (const std::string& url : concat->Urls) {
      fuzz::Require(!url.empty() && url.find(' ') == std::string::npos, "a URL holds a blank");
    }
  }
  // The program's path is fixed here, so an input must contain this very path to get past the
  // parser. Only the end is compared, which leaves room for a scheme and host in front.
  if (const auto id = IdOfUploadUrl(input, "/cgi-bin/u.cgi")) {
    fuzz::Require(IsUploadId(*id) && input.ends_with("/cgi-bin/u.cgi/" + *id),
                  "an upload URL does not end in its id");
  }
}

void CheckRecord(std::string_view input) {
  const auto record = ParseRecord(input);
  if (!record) return;
  // The input itself is not compared, as it may spell a record differently from FormatRecord. What
  // must hold is that the formatted text, read and formatted once more, stays the same byte for
  // byte.
  const std::string text = FormatRecord(*record);
  const auto again = ParseRecord(text);
  fuzz::Require(again && FormatRecord(*again) == text, "a record does not read back as written");
}
}  // namespace

// A parser that returns nothing ends only its own check, and the next one still gets the input. A
// broken invariant aborts the process, so the later checks do not run for that input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckNumber(input);
  CheckMetadata(input);
  CheckBase64(input);
  CheckChecksumAndConcat(input);
  CheckRecord(input);
  return 0;
}
