// A site's check for the crash tests: a program in the site's folder that appends its answer to
// check.log there each time it runs, then answers it, so that a test can tell after any stop
// whether a check said 0 before a kept copy appeared.
#pragma once

#include <string>

#include "tests/harness.h"

namespace harness {

// Writes the check (check.sh natively, check.cmd under wine) that answers answer; the value of
// [check] Command that runs it.
std::string RecordingCheck(const Program& program, const Site& site, int answer);

// The answers that the check gave so far, one character each ("001": three runs).
std::string CheckAnswers(const Site& site);

// After run, when the crash build stopped it while its check ran: natively the check runs on by
// itself (under wine its job ends it with the program), so this waits until it has written its
// answer past the answersBefore that were there, after which it changes nothing in the site. A
// test failure when no answer comes within a minute.
void AwaitCheckLeftRunning(const Program& program, const Site& site, const Result& run,
                           std::size_t answersBefore);

}  // namespace harness
