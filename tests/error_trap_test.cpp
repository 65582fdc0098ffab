// The failure an exception stands for, as the trap and the settings reader both take it.
#include "cgi/error_trap.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace {

TEST(Capture, EachExceptionGivesItsFailure) {
  struct Row {
    std::string label;
    std::function<void()> body;
    // Empty when the body is expected to finish without a failure.
    std::optional<int> number;
  };
  // Both standard exceptions for a request too large to meet come out as the same out-of-memory
  // number.
  const Row rows[] = {
      {"nothing thrown", [] {}, std::nullopt},
      {"a failure", [] { throw Failure(13, "Type mismatch - a.ini"); }, 13},
      {"bad_alloc", [] { throw std::bad_alloc(); }, failure::kOutOfMemory},
      {"length_error", [] { throw std::length_error("too long"); }, failure::kOutOfMemory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::optional<Failure> caught = Capture(row.body);
    // This must be an ASSERT: the lines after it read row.number whenever something was caught.
    ASSERT_EQ(caught.has_value(), row.number.has_value());
    if (caught) {
      EXPECT_EQ(caught->number(), *row.number);
    }
  }
  // The description comes through whole, with the file name after the dash.
  EXPECT_EQ(Capture([] { throw Failure(13, "Type mismatch - a.ini"); })->description(),
            "Type mismatch - a.ini");
}

TEST(Capture, OtherExceptionsGoOn) {
  // An exception of another kind passes through Capture to the caller instead of becoming a
  // Failure.
  EXPECT_THROW(Capture([] { throw std::runtime_error("not a failure"); }), std::runtime_error);
}

}  // namespace
