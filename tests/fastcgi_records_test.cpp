// The FastCGI records and name-value pairs: every length checked against the bytes that are
// there, the class of fault where a pair's lengths overflow a sum or run past the buffer.
#include <gtest/gtest.h>

#include "cgi/fastcgi/records.h"
#include "platform/failure.h"

namespace {

using fastcgi::Pair;

// Ints let a table write bytes such as 0x80 without casts, and zero bytes are kept, where a plain
// string literal would end at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A length below 128 may take one byte; a set top bit marks four bytes, high byte first, with that
// bit left out of the number. So 0x80, 0, 0, 200 is 200. Both lengths come before the name and the
// value.
TEST(FastCgiPairs, DecodeTakesOneAndFourByteLengths) {
  const std::string longValue(200, 'v');
  const std::string longName(128, 'n');
  struct Case {
    std::string label;
    std::string bytes;
    std::vector<Pair> pairs;
  };
  // The four-byte form is accepted for a small length as well: 1, then 0x80 0 0 2, then "ab!"
  // gives the name "a" and the value "b!".
  const std::vector<Case> cases = {
      {"none", "", {}},
      {"short", Bytes({3, 1}) + "GETx", {{"GET", "x"}}},
      {"empty value", Bytes({4, 0}) + "NAME", {{"NAME", ""}}},
      {"empty name and value", Bytes({0, 0}), {{"", ""}}},
      {"a 4-byte value length", Bytes({1, 0x80, 0, 0, 200}) + "a" + longValue, {{"a", longValue}}},
      {"a 4-byte name length", Bytes({0x80, 0, 0, 128, 0}) + longName, {{longName, ""}}},
      {"a 4-byte length of a short value", Bytes({1, 0x80, 0, 0, 2}) + "ab!", {{"a", "b!"}}},
      {"two", Bytes({1, 1}) + "ab" + Bytes({1, 1}) + "cd", {{"a", "b"}, {"c", "d"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fastcgi::DecodePairs(c.bytes), c.pairs) << c.label;
  }
}

TEST(FastCgiPairs, ALengthThatRunsPastTheBytesIsRefusedWhateverItsSize) {
  // Each case claims more than it holds: 3, 0 and "ab" wants three bytes of name and has two. With
  // the top bit left out, the largest length is 0x7fffffff. In the last case the good first pair
  // does not save the call.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a value length missing", Bytes({1})},
      {"a 4-byte length cut after 1 byte", Bytes({0x80})},
      {"a 4-byte length cut after 3 bytes", Bytes({1, 0x80, 0, 0})},
      {"a name one byte short", Bytes({3, 0}) + "ab"},
      {"a value one byte short", Bytes({1, 3}) + "abc"},
      // Lengths near 2^31 whose sum, in 32 bits, wraps to a small number.
      {"the largest name length", Bytes({0xff, 0xff, 0xff, 0xff, 0}) + "abc"},
      {"two lengths that wrap a 32-bit sum", Bytes({0xff, 0xff, 0xff, 0xff, 0x80, 0, 0, 2}) + "ab"},
      {"a value length that wraps with the position",
       Bytes({1, 0xff, 0xff, 0xff, 0xf8}) + "a" + std::string(16, 'x')},
      {"a good pair, then a cut one", Bytes({1, 1}) + "ab" + Bytes({2, 2}) + "cd"},
  };
  for (const auto& [label, bytes] : cases) {
    // Caught by hand, not with EXPECT_THROW, because the failure's number is checked as well as
    // its type.
    try {
      fastcgi::DecodePairs(bytes);
      ADD_FAILURE() << label << ": decoded";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), failure::kInvalidArgument) << label;
    }
  }
}

TEST(FastCgiPairs, EncodingRoundTripsAtTheLengthBoundaries) {
  for (std::size_t length : {0u, 1u, 127u, 128u, 65535u, 70000u}) {
    std::string bytes;
    const std::string name(length, 'n');
    const std::string value(length, 'v');
    fastcgi::AppendPair(bytes, name, value);
    // Name and value have the same length, so both length fields change form together: 127 gives
    // 254 + 2 bytes, 128 gives 256 + 8. The sizes from 65535 up show that a pair is not bound by
    // what one record can hold.
    EXPECT_EQ(bytes.size(), 2 * length + (length < 128 ? 2 : 8)) << length;
    EXPECT_EQ(fastcgi::DecodePairs(bytes), (std::vector<Pair>{{name, value}})) << length;
  }
}

TEST(FastCgiRecords, HeadersBodiesAndPaddingAreChecked) {
  std::string record;
  fastcgi::AppendRecord(record, fastcgi::kStdout, 0x1234, "hello");
  // In order: version 1, type 6, the id high byte first, content length 5, padding length 3 and a
  // reserved zero. The padding brings 8 + 5 bytes up to 16.
  EXPECT_EQ(record, Bytes({1, 6, 0x12, 0x34, 0, 5, 3, 0}) + "hello" + std::string(3, '\0'));
  const fastcgi::Header header = fastcgi::DecodeHeader(record);
  EXPECT_EQ(header.type, fastcgi::kStdout);
  EXPECT_EQ(header.requestId, 0x1234);
  EXPECT_EQ(header.contentLength, 5);
  EXPECT_EQ(header.paddingLength, 3);

  // Padding fills each record to a multiple of 8: lengths 0 and 8 need none, 7 needs one byte, 9
  // needs seven, and 65535, the largest a two-byte length can tell, needs one.
  for (std::size_t length : {0u, 7u, 8u, 9u, 65535u}) {
    std::string one;
    fastcgi::AppendRecord(one, fastcgi::kStdin, 1, std::string(length, 'x'));
    EXPECT_EQ(one.size() % 8, 0u) << length;
    EXPECT_EQ(fastcgi::DecodeHeader(one).contentLength, length);
  }
  std::string stream;
  // One byte more than a record can hold: AppendStream splits it into 65535 and 1, and adds no
  // empty record to end the stream. AppendRecord, given the same bytes below, throws.
  fastcgi::AppendStream(stream, fastcgi::kStdout, 1, std::string(65536, 'x'));
  EXPECT_EQ(stream.size(), 8 + 65535 + 1 + 8 + 1 + 7) << "two records, each padded";

  // A wrong version is refused even when the header is whole, and a header of four bytes is
  // refused for its length.
  EXPECT_THROW(fastcgi::DecodeHeader(Bytes({2, 1, 0, 1, 0, 0, 0, 0})), Failure);
  EXPECT_THROW(fastcgi::DecodeHeader(Bytes({1, 1, 0, 1})), Failure);
  EXPECT_THROW(fastcgi::AppendRecord(stream, fastcgi::kStdout, 1, std::string(65536, 'x')),
               Failure);
  EXPECT_THROW(fastcgi::DecodeBeginRequest(Bytes({0, 1, 1})), Failure);
  // The role is the first two bytes, and the 1 in the third is the flag that keeps the connection.
  const fastcgi::BeginRequest begin = fastcgi::DecodeBeginRequest(Bytes({0, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(begin.role, fastcgi::kResponder);
  EXPECT_TRUE(begin.keepConnection);
  // The application status takes four bytes, high byte first, then comes one byte of protocol
  // status and three zeros; ReadAnswer takes END_REQUEST apart by the same layout.
  EXPECT_EQ(fastcgi::EndRequestBody(0x01020304, fastcgi::kCantMpxConn),
            Bytes({1, 2, 3, 4, 1, 0, 0, 0}));
}

}  // namespace
