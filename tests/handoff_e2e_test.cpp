// The built-in pages and the command-line hand-off, end to end.
#include <sys/stat.h>

#include <future>
#include <thread>

#include "tests/harness.h"

namespace harness {
namespace {

class Pages : public ProgramTest {};

TEST_P(Pages, FormPageIsWrittenOnFirstUseAndThenServedAsItStands) {
  const Site site = Install();
  EXPECT_EQ(program().Run(site, {"REQUEST_METHOD=GET"}, {}).out, FormResponse());
  EXPECT_EQ(ReadFile(site.File("upload.htm")), kDefaultFormPage);
  // A lone line feed, a CRLF, a byte that is not UTF-8 and a missing final line end: any
  // conversion on the way to the client would change the page.
  const std::string edited = "<html>\n edited \xe9\r\n no final line end";
  WriteFile(site.File("upload.htm"), edited);
  EXPECT_EQ(program().Run(site, {"REQUEST_METHOD=GET", "QUERY_STRING=x=1"}, {}).out,
            PageResponse(edited));
  // A POST that carries no file is answered with the form page too, and keeps no copy.
  const std::string body = "a=1";
  EXPECT_EQ(program()
                .Run(site,
                     {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
                      "CONTENT_LENGTH=3"},
                     {body})
                .out,
            PageResponse(edited));
  // The listing is exact, so it also shows that no success page was written and no temporary file
  // of the form page stayed behind.
  EXPECT_EQ(Entries(site.dir, "upload."),
            (std::vector<std::string>{program().IsWindows() ? "upload.exe" : "upload.cgi",
                                      "upload.htm"}));
  EXPECT_EQ(KeptCopies(site), std::vector<std::string>{});
}

PARCELGATE_FOR_EVERY_BUILD(Pages);

// A companion that records its arguments next to itself.
constexpr std::string_view kRecordingCompanion =
    "#!/bin/sh\nprintf '%s\\n%s\\n' \"$1\" \"$2\" > \"$(dirname \"$0\")/args.tmp\"\n"
    "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args.txt\"\n";

// The mode is set after writing, so neither the umask nor the mode of an earlier companion at this
// path matters.
void InstallCompanion(const Site& site, std::string_view script, mode_t mode = 0755) {
  WriteFile(site.File(site.base + ".vbs"), script);
  chmod(site.File(site.base + ".vbs").c_str(), mode);
}

// What the companion recorded, once it has run.
std::string RecordedArguments(const Site& site) {
  // The program may end before its companion does, so this waits up to 500 times 10 ms, 5 seconds.
  // The companion writes args.tmp and renames it, so once args.txt exists it is complete.
  for (int i = 0; i < 500 && !std::filesystem::exists(site.File("args.txt")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ReadFile(site.File("args.txt"));
}

class CommandLine : public ::testing::Test {
 protected:
  Result Run(const std::vector<std::string>& args) { return Native()->Run(site_, {}, {}, args); }

  // Declared before site_, whose initializer needs its path; members are initialized in this
  // order.
  TempDir root_;
  Site site_ = Native()->Install(root_.path(), "upload");
};

// An empty path, a relative one and the shared temporary folder itself are all turned down with an
// exception, so a wrong root cannot make a test install there.
TEST(Harness, RefusesASiteOutsideATestsTemporaryFolder) {
  for (const char* root : {"", "site", "/tmp"}) {
    EXPECT_THROW(Native()->Install(root, "upload"), std::logic_error) << root;
  }
}

TEST_F(CommandLine, KeepsACopyAndStartsTheCompanionWithTheNameAndTheKey) {
  InstallCompanion(site_, kRecordingCompanion);
  // The input lies in a subfolder to show that the companion is given the bare file name, not the
  // path.
  const auto input = site_.dir / "in" / "report.txt";
  std::filesystem::create_directory(site_.dir / "in");
  WriteFile(input, "report\r\n");
  EXPECT_EQ(Run({input.string()}).out, "");
  const auto kept = KeptCopies(site_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(site_.File(kept[0])), "report\r\n");
  EXPECT_EQ(RecordedArguments(site_), "report.txt\n" + KeyOf(kept[0]) + "\n");
}

// The shell would normally have split the name at its space. Here "  .../my" and "report.txt  "
// are joined to "  .../my report.txt  ", and trimming the ends leaves the path of the one existing
// file.
TEST_F(CommandLine, ArgumentsAreJoinedWithSpacesAndTrimmed) {
  InstallCompanion(site_, kRecordingCompanion);
  WriteFile(site_.File("my report.txt"), "x");
  EXPECT_EQ(Run({"  " + site_.File("my").string(), "report.txt  "}).out, "");
  ASSERT_EQ(KeptCopies(site_).size(), 1u);
  EXPECT_EQ(RecordedArguments(site_), "my report.txt\n" + KeyOf(KeptCopies(site_)[0]) + "\n");
}

TEST_F(CommandLine, NothingHappensWithoutAnExistingFile) {
  InstallCompanion(site_, kRecordingCompanion);
  std::filesystem::create_directory(site_.File("folder"));
  WriteFile(site_.File("x.txt"), "x");
  // Blanks only are trimmed: a tab stays part of the name.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"   "},
                                               {" \t" + site_.File("x.txt").string()},
                                               {site_.File("missing.txt").string()},
                                               {site_.File("folder").string()}}) {
    EXPECT_EQ(Run(args).out, "");
  }
  EXPECT_EQ(KeptCopies(site_), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(site_.File("args.txt")));
}

// A missing companion is no error, unlike one that is there but cannot be started.
TEST_F(CommandLine, WithoutACompanionTheCopyIsStillKept) {
  WriteFile(site_.File("a.txt"), "a");
  EXPECT_EQ(Run({site_.File("a.txt").string()}).out, "");
  ASSERT_EQ(KeptCopies(site_).size(), 1u);
  EXPECT_EQ(ReadFile(site_.File(KeptCopies(site_)[0])), "a");
}

// The first companion lacks the execute permission. The second is executable, but its interpreter
// does not exist, which the system reports as a file not found although the script is there.
TEST_F(CommandLine, ACompanionThatCannotBeStartedIsAFailure) {
  InstallCompanion(site_, kRecordingCompanion, 0644);
  WriteFile(site_.File("a.txt"), "a");
  EXPECT_EQ(Run({site_.File("a.txt").string()}).out,
            TrappedErrorPage("main - call CGI_Main", 70, "Permission denied"));
  InstallCompanion(site_, "#!/no/such/interpreter\n");
  EXPECT_EQ(Run({site_.File("a.txt").string()}).out,
            TrappedErrorPage("main - call CGI_Main", 53, "File not found"));
  // The copy is made before the companion is started, so each of the two failed runs leaves one.
  EXPECT_EQ(KeptCopies(site_).size(), 2u);
}

TEST_F(CommandLine, ProcessesRunningTogetherKeepDistinctIntactCopies) {
  constexpr int kProcesses = 40;
  const std::string content(100000, 'z');
  WriteFile(site_.File("a.txt"), content);
  std::vector<std::future<Result>> runs;
  for (int i = 0; i < kProcesses; ++i) {
    // The async policy gives each run a thread of its own; a deferred one would start only at
    // get(), one after another, and names would never be contested.
    runs.push_back(
        std::async(std::launch::async, [&] { return Run({site_.File("a.txt").string()}); }));
  }
  // Waiting for every run comes before the listing, which could otherwise miss copies or see
  // unfinished ones.
  for (auto& run : runs) EXPECT_EQ(run.get().out, "");
  const auto kept = KeptCopies(site_);
  // Two processes that chose the same name would leave fewer than 40 copies; the content check
  // then finds any that is cut short or mixed.
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(kProcesses));
  for (const auto& name : kept) EXPECT_EQ(ReadFile(site_.File(name)), content) << name;
}

}  // namespace
}  // namespace harness
