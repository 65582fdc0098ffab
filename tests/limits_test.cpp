// The readable unit of a limit on the refusal page.
#include "cgi/limits.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Limits, ReadableBytes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 bytes"},         {1, "1 byte"},         {1023, "1023 bytes"},
      {1024, "1 KiB"},        {1536, "1.5 KiB"},     {1048575, "1023.9 KiB"},
      {10 << 20, "10 MiB"},   {10000000, "9.5 MiB"}, {std::int64_t{5} << 40, "5 TiB"},
      {INT64_MAX, "7.9 EiB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(ReadableBytes(bytes), want) << bytes;
}

}  // namespace
