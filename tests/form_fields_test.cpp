// The form-field table and URL-encoded decoding.
#include "cgi/form_fields.h"

#include <gtest/gtest.h>

#include "cgi/request_state.h"
#include "cgi/urlencoded.h"

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// FieldCount, not the size of the vector, bounds the rows, so a row left over from an earlier use
// is not read.
Rows Fields() {
  Rows rows;
  for (int i = 0; i < State.FieldCount; ++i) {
    rows.emplace_back(State.FormFields[i].Name, State.FormFields[i].Value);
  }
  return rows;
}

// State outlives a test, so the count is cleared first; otherwise rows of the previous case would
// merge with these.
Rows Stored(const Rows& calls) {
  State.FieldCount = 0;
  for (const auto& [name, value] : calls) StoreField(name, value);
  return Fields();
}

// Names are compared with their case, and a merged row keeps the place of its first occurrence.
// The first repeat puts quotes around the old value, unless that value ends in a quote: x" is
// taken as quoted already and becomes x","y".
TEST(FormFields, MergeRule) {
  const std::vector<std::pair<Rows, Rows>> table = {
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {{{"a", "1"}, {"A", "2"}}, {{"a", "1"}, {"A", "2"}}},
      {{{"a", "1"}, {"a", "2"}, {"a", "3"}}, {{"a", "\"1\",\"2\",\"3\""}}},
      {{{"a", "1"}, {"b", "x"}, {"a", "2"}}, {{"a", "\"1\",\"2\""}, {"b", "x"}}},
      {{{"a", "x\""}, {"a", "y"}}, {{"a", "x\",\"y\""}}},
      {{{"a", ""}, {"a", "y"}}, {{"a", "\"\",\"y\""}}},
      {{{"", "1"}, {"", "2"}}, {{"", "\"1\",\"2\""}}},
  };
  for (const auto& [calls, rows] : table) EXPECT_EQ(Stored(calls), rows);
  // Three quoted values of 3 characters and two commas make 11, so nothing trails the last quote.
  EXPECT_EQ(Stored({{"a", "1"}, {"a", "2"}, {"a", "3"}})[0].second.size(), 11u);
}

// Clearing the count leaves two old rows in the vector; the next StoreField has to drop them, or
// the size would stay 2.
TEST(FormFields, ATableWhoseCountWasClearedIsMadeAnew) {
  Stored({{"a", "1"}, {"b", "2"}});
  State.FieldCount = 0;
  StoreField("c", "3");
  EXPECT_EQ(State.FormFields.size(), 1u);
  EXPECT_EQ(Fields(), (Rows{{"c", "3"}}));
}

Rows Parsed(std::string_view text) {
  State.FieldCount = 0;
  ParseQueryString(text);
  return Fields();
}

// The text is split before it is decoded, so %26 and %3D in a value do not separate anything. Only
// the first = splits a pair, a plus becomes a space in values but not in names, and decoding runs
// once: %25AB gives %AB. An empty piece makes a row with an empty name, except after a final &.
TEST(UrlEncoded, SplitAndDecode) {
  const std::vector<std::pair<std::string, Rows>> table = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=b", {{"", "b"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1&a=2", {{"a", "\"1\",\"2\""}}},
      {"&a=1", {{"", ""}, {"a", "1"}}},
      {"a=1&", {{"a", "1"}}},
      {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"a+b=c+d", {{"a+b", "c d"}}},
      {"a=x%26y%3Dz", {{"a", "x&y=z"}}},
      {"x=%41%42", {{"x", "AB"}}},
      {"x=%2B", {{"x", "+"}}},
      {"x=%25AB", {{"x", "%AB"}}},
      {"x=%e9", {{"x", "\xe9"}}},
      {"x=%00y", {{"x", std::string("\0y", 2)}}},
      {"x=a\r\n", {{"x", "a\r\n"}}},
  };
  for (const auto& [text, rows] : table) EXPECT_EQ(Parsed(text), rows) << text;
}

}  // namespace
