// Runs a piece of the program in a forked child, from a fresh request state, whose standard
// output the test captures: for the procedures that end the process (the error page among them).
#pragma once

#include <functional>
#include <string>

namespace harness {

struct ChildResult {
  std::string out;
  int status = -1;
};

ChildResult RunInChild(const std::function<void()>& body);

}  // namespace harness
