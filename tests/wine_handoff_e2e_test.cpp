// The Windows build's own behaviour under wine: the command-line hand-off to a companion run by
// wine's cscript.exe, the temporary directory on the program's drive, and page files written
// under the lower-cased base name.
#include <signal.h>

#include <thread>

#include "tests/harness.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

// Writes its two arguments, one a line, to args.txt next to itself; through a fresh name and a
// move, so that the file appears whole.
constexpr std::string_view kRecordingCompanion =
    "Set fso = CreateObject(\"Scripting.FileSystemObject\")\r\n"
    "dir = fso.GetParentFolderName(WScript.ScriptFullName)\r\n"
    "Set f = fso.CreateTextFile(dir & \"\\args.tmp\", True)\r\n"
    "f.WriteLine WScript.Arguments(0)\r\n"
    "f.WriteLine WScript.Arguments(1)\r\n"
    "f.Close\r\n"
    "fso.MoveFile dir & \"\\args.tmp\", dir & \"\\args.txt\"\r\n";

const std::string kReport("report\r\n\0\xff\x1a end", 16);

std::vector<std::shared_ptr<Program>> WindowsPrograms() {
  std::vector<std::shared_ptr<Program>> list;
  for (const auto& program : Programs()) {
    if (program->IsWindows()) list.push_back(program);
  }
  return list;
}

// The site's drive C: the site is the folder C:\sites\site N.
fs::path DriveC(const Site& site) { return site.dir.parent_path().parent_path(); }

// The Unix path of a path on drive C of the site's prefix.
fs::path OnDriveC(const Site& site, std::string_view windowsPath) {
  fs::path path = DriveC(site);
  std::string_view rest = windowsPath.substr(3);
  while (!rest.empty()) {
    const auto slash = rest.find_first_of("\\/");
    path /= std::string(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  return path;
}

// What the companion recorded, once it has run; empty when it never ran.
std::string RecordedArguments(const Site& site) {
  for (int i = 0; i < 1500 && !fs::exists(site.File("args.txt")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ReadFile(site.File("args.txt"));
}

class WineCommandLine : public ProgramTest {};

TEST_P(WineCommandLine, KeepsACopyAndStartsTheCompanionUnderCscript) {
  struct Row {
    std::string label;
    std::vector<std::string> args;
    std::string file;  // on drive C
    std::string name;  // the first argument the companion receives
  };
  const std::vector<Row> rows = {
      {"a full path", {"C:\\in\\report.txt"}, "C:\\in\\report.txt", "report.txt"},
      {"words joined by one blank",
       {"C:\\in\\my", "report.txt"},
       "C:\\in\\my report.txt",
       "my report.txt"},
      {"forward slashes are not separators",
       {"C:/in/report.txt"},
       "C:\\in\\report.txt",
       "C:/in/report.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const Site site = Install();
    WriteFile(site.File("upload.vbs"), kRecordingCompanion);
    fs::create_directories(OnDriveC(site, row.file).parent_path());
    WriteFile(OnDriveC(site, row.file), kReport);
    EXPECT_EQ(program().Run(site, {}, {}, row.args).out, "");
    const auto kept = KeptCopies(site);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(site.File(kept[0])), kReport);
    EXPECT_EQ(RecordedArguments(site), row.name + "\r\n" + KeyOf(kept[0]) + "\r\n");
  }
}

TEST_P(WineCommandLine, WithoutAFileNothingIsKeptOrStarted) {
  const Site site = Install();
  WriteFile(site.File("upload.vbs"), kRecordingCompanion);
  fs::create_directories(OnDriveC(site, "C:\\in"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"C:\\in\\missing.txt"}, {"C:\\in"}, {"C:\\no\\such.txt"}}) {
    EXPECT_EQ(program().Run(site, {}, {}, args).out, "") << (args.empty() ? "" : args[0]);
  }
  EXPECT_EQ(KeptCopies(site), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(site.File("args.txt")));
}

// The text after the program's name is trimmed of blanks only, as on POSIX: a tab after the
// blank stays part of the name, which then names no file.
TEST_P(WineCommandLine, ATabAfterTheBlankIsPartOfTheName) {
  const Site site = Install();
  WriteFile(site.File("upload.vbs"), kRecordingCompanion);
  fs::create_directories(OnDriveC(site, "C:\\in"));
  WriteFile(OnDriveC(site, "C:\\in\\x.txt"), kReport);
  EXPECT_EQ(program().RunCommandLine(site, " \tC:\\in\\x.txt").out, "");
  EXPECT_EQ(KeptCopies(site), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(site.File("args.txt")));
  EXPECT_EQ(program().RunCommandLine(site, "  C:\\in\\x.txt  ").out, "");
  ASSERT_EQ(KeptCopies(site).size(), 1u);
  EXPECT_EQ(RecordedArguments(site), "x.txt\r\n" + KeyOf(KeptCopies(site)[0]) + "\r\n");
}

TEST_P(WineCommandLine, WithoutACompanionTheCopyIsStillKept) {
  const Site site = Install();
  WriteFile(OnDriveC(site, "C:\\report.txt"), kReport);
  EXPECT_EQ(program().Run(site, {}, {}, {"C:\\report.txt"}).out, "");
  EXPECT_EQ(OnlyKeptCopy(site), kReport);
}

class WindowsOnly : public ProgramTest {};

TEST_P(WindowsOnly, AMissingTempFolderOnTheProgramsDriveIsCreated) {
  const Site site = Install();
  fs::remove_all(site.temp);
  const std::string body = OneFileBody("XYZ", "a.txt", kReport);
  EXPECT_EQ(program().Run(site, MultipartEnv("XYZ", body.size()), {body}).out, SuccessResponse());
  const fs::path made = DriveC(site) / "temp";
  EXPECT_TRUE(fs::is_directory(made) && !fs::is_symlink(made));
  EXPECT_EQ(Entries(made), std::vector<std::string>{});
  EXPECT_EQ(OnlyKeptCopy(site), kReport);
}

TEST_P(WindowsOnly, PageFilesAreWrittenUnderTheLowerCasedBaseName) {
  const Site site = Install("UpLoad");
  EXPECT_EQ(program().Run(site, {"REQUEST_METHOD=GET"}, {}).out, FormResponse());
  const std::string body = OneFileBody("XYZ", "a.txt", kReport);
  EXPECT_EQ(program().Run(site, MultipartEnv("XYZ", body.size()), {body}).out, SuccessResponse());
  ASSERT_EQ(KeptCopies(site).size(), 1u);
  const std::string kept = KeptCopies(site)[0];
  EXPECT_EQ(Entries(site.dir),
            (std::vector<std::string>{"UpLoad.exe", kept, "tmp", "upload.htm", "upload.html"}));
}

// The pid of the running program of a site, found by its Windows path on the command line.
pid_t ProgramProcess(const Site& site) {
  const std::string name = std::string("\\")
                               .append(site.dir.filename().string())
                               .append("\\")
                               .append(site.base)
                               .append(".exe");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(entry.path() / "cmdline").find(name) != std::string::npos) return std::stoi(pid);
  }
  return 0;
}

TEST_P(WindowsOnly, CtrlCDuringAnUploadRemovesItsTemporaryFile) {
  const Site site = Install();
  const std::string head =
      "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n";
  // The first piece starts the file; the rest would come only after the pause.
  const std::string sent = head + std::string(100000, 'x');
  const Input input{sent + std::string(1000, 'y'), sent.size(), std::chrono::milliseconds(5000)};
  std::thread interrupter([&] {
    for (int i = 0; i < 600 && TempLeftovers(site).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (const pid_t pid = ProgramProcess(site)) kill(pid, SIGINT);
  });
  const Result r = program().Run(site, MultipartEnv("XYZ", 1000000), input);
  interrupter.join();
  // Ended by the console event, not by the truncation page that the end of the body would give.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
}

// IIS and its FastCGI settings can give the program TMP and TEMP: neither moves its temporary
// file, which is in the temp folder of the program's drive while the body streams in.
TEST_P(WindowsOnly, TmpAndTempDoNotMoveTheTemporaryFile) {
  const Site site = Install();
  fs::create_directories(site.File("elsewhere"));
  const std::string elsewhere = "C:\\sites\\" + site.dir.filename().string() + "\\elsewhere";
  const std::string head =
      "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n";
  const std::string sent = head + std::string(100000, 'x');
  const std::string body = sent + "\r\n--XYZ--\r\n";
  const Input input{body, sent.size(), std::chrono::milliseconds(3000)};
  std::vector<std::string> during, moved;
  std::thread watcher([&] {
    for (int i = 0; i < 600 && during.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      during = TempLeftovers(site);
    }
    moved = Entries(site.File("elsewhere"));
  });
  std::vector<std::string> env = MultipartEnv("XYZ", body.size());
  env.push_back("TMP=" + elsewhere);
  env.push_back("TEMP=" + elsewhere);
  const Result r = program().Run(site, env, input);
  watcher.join();
  EXPECT_EQ(r.out, SuccessResponse());
  EXPECT_EQ(during.size(), 1u);
  EXPECT_EQ(moved, std::vector<std::string>{});
  EXPECT_EQ(OnlyKeptCopy(site), std::string(100000, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Builds, WineCommandLine, ::testing::ValuesIn(WindowsPrograms()),
                         ProgramName);
INSTANTIATE_TEST_SUITE_P(Builds, WindowsOnly, ::testing::ValuesIn(WindowsPrograms()), ProgramName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WineCommandLine);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WindowsOnly);

}  // namespace
}  // namespace harness
