// A termination signal while the program drains the body of a refused PATCH: the server that sent
// it waits for the program to end, so the drain ends at once and the program ends by the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/resumable_client.h"

namespace harness {
namespace {

using namespace std::chrono_literals;

TEST(ResumableDrain, ATerminationSignalEndsTheDrainOfARefusedBody) {
  TempDir root;
  const Site site = Native()->Install(root.path(), "upload");
  WriteFile(site.File("upload.ini"), "[resumable]\nEnabled = yes\n");
  const std::string id =
      CreatedId(Native()->Run(site, TusEnv({"POST", "", {"HTTP_UPLOAD_LENGTH=10"}, ""}), {}).out);
  std::vector<std::string> env =
      TusEnv({"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=5", "CONTENT_LENGTH=5"}, ""});
  env.push_back("TMPDIR=" + site.temp.string());
  // The writer keeps the body's pipe open and sends nothing.
  const PipedProcess patch = SpawnPiped({site.File("upload.cgi").string()}, env);
  const std::string refusal =
      TusRefusal("409 Conflict", "Upload-Offset is not the upload's offset");
  std::string out;
  char block[4096];
  for (ssize_t n = 0;
       out.size() < refusal.size() && (n = read(patch.output, block, sizeof block)) > 0;) {
    out.append(block, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, refusal);
  kill(patch.pid, SIGTERM);
  // A guard against a hang, well under the 30 s that the drain waits for a silent writer.
  EXPECT_EQ(WaitForExit(patch.pid, 10s), 128 + SIGTERM);
  close(patch.input);
  close(patch.output);
}

}  // namespace
}  // namespace harness
