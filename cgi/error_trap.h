// The error trap: a failure inside a procedure becomes the error page under its label.
#pragma once

#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/failure.h"

// Reports a failure through the error page. With a label, ErrorProc becomes that label first;
// without one (main's trap), ErrorProc keeps the label of main's current step.
[[noreturn]] void ReportFailure(std::optional<std::string_view> label, const Failure& failure);

// Runs body under a trap that reports any failure under label.
template <typename Body>
decltype(auto) Trap(std::optional<std::string_view> label, Body&& body) {
  try {
    return body();
  } catch (const Failure& failure) {
    ReportFailure(label, failure);
  } catch (const std::bad_alloc&) {
    ReportFailure(label, Failure(failure::kOutOfMemory));
  } catch (const std::length_error&) {
    ReportFailure(label, Failure(failure::kOutOfMemory));
  }
}
