/*
 * Writes a small script into the site's folder and later reads back the log that its runs leave
 * there. That log is all the two sides share, so waiting for a run means watching its digits grow
 * in number.
 */
#include "tests/recording_check.h"

#include <thread>

namespace harness {

std::string RecordingCheck(const Program& program, const Site& site, int answer) {
  const std::string code = std::to_string(answer);
  // The answer is written before the check ends, so that the log tells of every "0" that the
  // program can have heard.
  if (program.IsWindows()) {
    // The redirection comes before echo because cmd takes a digit directly in front of >> as a
    // handle number.
    std::string script = "@echo off\r\n>>\"%~dp0check.log\" echo ";
    script.append(code).append("\r\necho refused by the test's check\r\nexit /b ");
    script.append(code).append("\r\n");
    WriteFile(site.File("check.cmd"), script);
    return "\"C:\\sites\\" + site.dir.filename().string() + "\\check.cmd\"";
  }
  std::string script = "#!/bin/sh\necho ";
  script.append(code).append(" >> \"$(/usr/bin/dirname \"$0\")/check.log\"\n");
  script.append("echo \"refused by the test's check\"\nexit ").append(code).append("\n");
  const fs::path path = site.File("check.sh");
  WriteFile(path, script);
  fs::permissions(path, fs::perms::owner_all);
  return '"' + path.string() + '"';
}

// One character stands for one run only while answers are single digits: 10 would count as two.
std::string CheckAnswers(const Site& site) {
  const fs::path log = site.File("check.log");
  if (!fs::exists(log)) return {};
  std::string answers;
  for (const char c : ReadFile(log)) {
    if (c >= '0' && c <= '9') answers += c;
  }
  return answers;
}

void AwaitCheckLeftRunning(const Program& program, const Site& site, const Result& run,
                           std::size_t answersBefore) {
  // Without that line in the error output no further answer is expected, and waiting would end in
  // a false failure.
  if (program.IsWindows() ||
      run.err.find(" before waiting for the command\n") == std::string::npos) {
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // With answersBefore 2, the log must reach three digits, such as "001".
  while (CheckAnswers(site).size() <= answersBefore) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the check that the stop left running gave no answer";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace harness
