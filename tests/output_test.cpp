// Output, the error trap and the clean-up at the end of a request.
#include "cgi/output.h"

#include <gtest/gtest.h>

#include "cgi/error_trap.h"
#include "cgi/lifecycle.h"
#include "cgi/request_state.h"
#include "platform/platform.h"
#include "tests/child.h"
#include "tests/harness.h"

namespace {

// The output has three CR LF pairs after the header text: one ends the header line, one is the
// blank line that closes the header, and the third is all that Send("") writes. The second
// SendHeader adds nothing.
TEST(Output, HeaderOnceAndLinesEndedWithCrLf) {
  const auto result = harness::RunInChild([] {
    SendHeader();
    SendHeader();
    Send("");
    Send("a");
  });
  EXPECT_EQ(result.out, "Content-type: text/html\r\n\r\n\r\na\r\n");
}

TEST(Output, TrappedFailureAfterPartOfAPageAddsNoSecondHeader) {
  const auto result = harness::RunInChild([] {
    SendHeader();
    Send("partial");
    Trap("Unescape", [] { throw Failure(13, "D"); });
  });
  const std::string page = harness::TrappedErrorPage("Unescape", 13, "D");
  // The expected page loses its own header here, since the one sent before "partial" already
  // stands at the top of the output.
  EXPECT_EQ(result.out,
            std::string(harness::kHeader) + "partial\r\n" + page.substr(harness::kHeader.size()));
  EXPECT_EQ(result.status, 1);
}

TEST(Output, MainsTrapKeepsTheLabelOfItsStep) {
  const auto result = harness::RunInChild([] {
    State.ErrorProc = "main - call CGI_Main";
    // Trap gets no label of its own, so the page must show the one put into ErrorProc just before.
    Trap(std::nullopt, [] { throw Failure(53); });
  });
  EXPECT_EQ(result.out, harness::TrappedErrorPage("main - call CGI_Main", 53, "File not found"));
}

TEST(Output, ADirectMessageStandsOnLineFourAsItIs) {
  const auto result = harness::RunInChild([] {
    State.ErrorProc = "DecodeMultiPart";
    // The break tag in the text must reach the page unescaped.
    SendErrorPage("message<br>more");
  });
  EXPECT_EQ(result.out, harness::ErrorPage("DecodeMultiPart", "message<br>more"));
}

TEST(Output, AFailureWhileTheErrorPageIsWrittenEndsAtOnce) {
  const auto result = harness::RunInChild([] {
    // Setting the flag by hand stands for a page already begun, so the failure trapped next must
    // not start another one.
    State.ErrorPageStarted = true;
    Trap("Send", [] { throw Failure(7); });
  });
  EXPECT_EQ(result.out, "");
}

// Rows of FileFields whose temporary files are in dir; an empty client path has none.
void SetUpRows(const std::filesystem::path& dir, const std::vector<std::string>& clientPaths) {
  State.FileFields.assign(clientPaths.size(), FileField{});
  for (std::size_t i = 0; i < clientPaths.size(); ++i) {
    FileField& row = State.FileFields[i];
    row.ClientPath = clientPaths[i];
    if (row.ClientPath.empty()) continue;
    // The number is the row's index from 0, so a test can name a row's file: "uldr2.tmp" belongs
    // to the third row.
    row.TempPath = (dir / ("uldr" + std::to_string(i) + ".tmp")).string();
    platform::CloseFile(platform::CreateNewFile(row.TempPath));
  }
  State.FileCount = static_cast<std::int16_t>(clientPaths.size());
}

TEST(CleanUp, DeletesLastRowFirstAndSkipsRowsWithoutAFile) {
  harness::TempDir dir;
  SetUpRows(dir.path(), {"a", "", "c"});
  DeleteTemporaryFiles();
  EXPECT_EQ(State.FileCount, 0);
  EXPECT_EQ(harness::Entries(dir.path()), std::vector<std::string>{});
}

TEST(CleanUp, AMissingFileEndsWithTheErrorPageAndTheOthersAreStillRemoved) {
  harness::TempDir dir;
  const auto result = harness::RunInChild([&] {
    SetUpRows(dir.path(), {"a", "b", "c"});
    // The missing file is that of the highest row. The files of rows 0 and 1 must go all the same,
    // which the empty folder at the end shows.
    std::filesystem::remove(dir.path() / "uldr2.tmp");
    Trap(std::nullopt, [] { DeleteTemporaryFiles(); });
  });
  const std::string label = "main - delete file " + (dir.path() / "uldr2.tmp").string() + "<br>";
  EXPECT_EQ(result.out, harness::TrappedErrorPage(label, 53, "File not found"));
  EXPECT_EQ(harness::Entries(dir.path()), std::vector<std::string>{});
}

}  // namespace
