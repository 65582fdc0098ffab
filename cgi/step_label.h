// The label of the running step in ErrorProc, for the length of a scope.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "cgi/request_state.h"

// Sets ErrorProc to label; a scope left normally puts back the label it replaced. A scope left
// by a failure keeps the step's label, so that a trap without a label of its own (main's) names
// the step that failed.
class StepLabel {
 public:
  explicit StepLabel(std::string label)
      : saved_(std::exchange(State.ErrorProc, std::move(label))) {}
  ~StepLabel() {
    if (std::uncaught_exceptions() == unwinding_) State.ErrorProc = std::move(saved_);
  }
  StepLabel(const StepLabel&) = delete;
  StepLabel& operator=(const StepLabel&) = delete;

 private:
  std::string saved_;
  int unwinding_ = std::uncaught_exceptions();
};

// Runs body as the step label.
template <typename Body>
void RunStep(std::string label, Body&& body) {
  StepLabel step(std::move(label));
  body();
}
