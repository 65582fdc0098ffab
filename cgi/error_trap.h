// The error trap: a failure inside a procedure becomes the error page under its label.
#pragma once

#include <optional>
#include <string_view>

#include "platform/failure.h"

// Reports a failure through the error page. With a label, ErrorProc becomes that label first;
// without one (main's trap), ErrorProc keeps the label of main's current step.
[[noreturn]] void ReportFailure(std::optional<std::string_view> label, const Failure& failure);

// The failure that the exception being handled stands for: bad_alloc and length_error are out of
// memory. Any other exception goes on unhandled. Only inside a catch block.
Failure HandledFailure();

// Runs body under a trap that reports any failure under label.
template <typename Body>
decltype(auto) Trap(std::optional<std::string_view> label, Body&& body) {
  try {
    return body();
  } catch (...) {
    ReportFailure(label, HandledFailure());
  }
}

// Runs body; the failure it raises is returned for the caller to report later.
template <typename Body>
std::optional<Failure> Capture(Body&& body) {
  try {
    body();
  } catch (...) {
    return HandledFailure();
  }
  return std::nullopt;
}
