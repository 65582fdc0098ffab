// The form path on the crash build (CMakeLists.txt) with the site's check, stopped at each of its
// points in turn, those of the check's run among them: after every stop a kept copy is there only
// once the check has said 0; the run that passes every point keeps the file once when the check
// says 0 and never when it says 1. A form request is not resumed, so nothing recovers after a
// stop. Natively, in FastCGI mode and under wine.
#include <gtest/gtest.h>

#include <set>

#include "tests/harness.h"
#include "tests/recording_check.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

constexpr int kStopStatus = 86;  // the crash build's exit at its stop point
constexpr int kMaxStops = 200;   // a guard against a loop that never ends

// The step that the crash build names in its report of a stop ("stop N before STEP").
std::string StopStep(const std::string& err) {
  const std::string before = " before ";
  const auto at = err.find("parcelgate_crash: stop ");
  if (at == std::string::npos) return {};
  const auto step = err.find(before, at) + before.size();
  return err.substr(step, err.find('\n', step) - step);
}

class FormCrash : public ProgramTest {};

TEST_P(FormCrash, AKillAnywhereKeepsNoCopyUnlessTheCheckSaid0) {
  const std::string content(20000, 'f');
  const std::string body = OneFileBody("b", "a.txt", content);
  for (const int answer : {0, 1}) {
    SCOPED_TRACE("the check answers " + std::to_string(answer));
    std::set<std::string> steps;
    for (int n = 1; n <= kMaxStops; ++n) {
      SCOPED_TRACE("stop " + std::to_string(n));
      const TempDir root;
      const Site site = program().Install(root.path(), "upload", Executable::Crash);
      WriteFile(site.File("upload.ini"),
                "[check]\nCommand = " + RecordingCheck(program(), site, answer) + "\n");
      std::vector<std::string> env = MultipartEnv("b", body.size());
      env.push_back("PARCELGATE_CRASH_AT=" + std::to_string(n));
      const Result r = program().Run(site, env, {body});
      AwaitCheckLeftRunning(program(), site, r, 0);
      // A copy in progress (upload_NNNNNN.dat.<pid>.<n>.tmp) counts too.
      const std::vector<std::string> kept = KeptCopies(site);
      if (!kept.empty()) {
        EXPECT_TRUE(CheckAnswers(site).find('0') != std::string::npos)
            << kept.front() << " is there, and the check has not said 0 (its answers: \""
            << CheckAnswers(site) << "\")";
      }
      if (r.status != kStopStatus) {
        if (answer == 0) {
          EXPECT_EQ(r.out, SuccessResponse());
          EXPECT_EQ(OnlyKeptCopy(site), content);
        } else {
          EXPECT_TRUE(r.out.starts_with("Status: 403 Forbidden\r\n")) << r.out;
          EXPECT_EQ(kept, std::vector<std::string>{});
        }
        break;
      }
      steps.insert(StopStep(r.err));
    }
    // The check's run was among the stops: before its start, while it ran, after its end.
    EXPECT_TRUE(steps.count(program().IsWindows() ? "CreateProcess" : "posix_spawn"));
    EXPECT_TRUE(steps.count("waiting for the command"));
    EXPECT_TRUE(steps.count("acting on the command's end"));
  }
}

PARCELGATE_FOR_EVERY_BUILD(FormCrash);

}  // namespace
}  // namespace harness
