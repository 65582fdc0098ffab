// What the fuzz targets share: one request step run at a time inside the fuzzing process, with
// the error page that ends a request unwinding back to the target instead of ending the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace fuzz {

// Makes the process-wide request state what a freshly started process has, closes the files that
// a request which ended on the error page left open, and points the handles at this harness's
// standard input and /dev/null.
void ResetRequest();

// Runs one step of a request. True when the step ended the request: the error page, or any other
// page after which the program ends the process.
bool EndsRequest(const std::function<void()>& step);

// Standard input holding exactly these bytes, read from the start.
void LoadStandardInput(std::string_view bytes);

// A broken invariant is a finding: print it and abort so that the fuzzer keeps the input.
void Require(bool condition, const char* what);

}  // namespace fuzz
