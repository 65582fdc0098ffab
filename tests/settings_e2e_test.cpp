// The settings file as a site meets it: an unusable one gives its error page at the first GET,
// a usable one changes nothing that a client sees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "tests/harness.h"
#include "tests/upload_outcome.h"

namespace {
using namespace harness;

class SettingsFile : public ProgramTest {};

// The page names the file and the line; the key, its value and the reason go to the log alone.
TEST_P(SettingsFile, AnUnusableFileEndsAGetWithItsErrorPage) {
  struct Case {
    std::string text;
    int line;
    std::string reason;
  };
  const Case cases[] = {
      {"[limits]\r\nMaxFileByte = 10M\r\n", 2, "key MaxFileByte: unknown key in [limits]"},
      {"; site settings\n[limits]\nMaxFiles = 3\n\n[logs]\n", 5, "unknown section [logs]"},
      {"[log]\nRequests = <script>\n", 2,
       "key Requests: the value \\\"<script>\\\" is not one of none, errors, all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Site site = Install();
    WriteFile(site.File("upload.ini"), c.text);
    const Result r = program().Run(site, {"REQUEST_METHOD=GET"}, {});
    const std::string description = "Type mismatch - upload.ini line " + std::to_string(c.line);
    EXPECT_EQ(r.out, TrappedErrorPage("ReadSettings", 13, description));
    EXPECT_EQ(WithoutDuration(r.err),
              "time=T outcome=error method=GET label=ReadSettings error=13 reason=\"" +
                  description + " (" + c.reason + ")\" addr=\"\" ms=N\n");
    EXPECT_FALSE(fs::exists(site.File("upload.htm")));
  }
}

TEST_P(SettingsFile, AUsableFileLeavesTheFormPageAsItIs) {
  const Site site = Install();
  const std::string name = program().IsWindows() ? "UPLOAD.INI" : "upload.ini";
  WriteFile(site.File(name), "[limits]\nMaxFileBytes = 10M\n[log]\nRequests = none\n");
  EXPECT_EQ(program().Run(site, {"REQUEST_METHOD=GET"}, {}).out, FormResponse());
  WriteFile(site.File(name), "[limits]\nMaxFiles = x\n");
  EXPECT_EQ(program().Run(site, {"REQUEST_METHOD=GET"}, {}).out,
            TrappedErrorPage("ReadSettings", 13, "Type mismatch - upload.ini line 2"));
}

// Anything of the settings file's name that is not a file of a sane size is refused at once: a
// folder, a FIFO (which would hold every request until a writer came), a link to an endless
// device, a file past 1 MiB. The file at the bound still counts.
TEST_P(SettingsFile, ASettingsFileThatCannotBeReadGivesTheSystemsError) {
  const Site site = Install();
  const fs::path ini = site.File("upload.ini");
  const std::string comments(1 << 20, ';');
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string reason;  // of the log line; empty: the file is read
  };
  std::vector<Case> cases = {
      {"a file of 1 MiB", [&] { WriteFile(ini, comments); }, ""},
      {"a file past 1 MiB", [&] { WriteFile(ini, comments + ";"); },
       "Path/File access error - upload.ini (longer than 1048576 bytes)"},
  };
  if (program().IsWindows()) {
    cases.push_back(
        {"a folder", [&] { fs::create_directory(ini); }, "Permission denied - upload.ini"});
  } else {
    cases.push_back({"a folder", [&] { fs::create_directory(ini); },
                     "Path/File access error - upload.ini (not a regular file)"});
    cases.push_back({"a FIFO", [&] { ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0); },
                     "Path/File access error - upload.ini (not a regular file)"});
    cases.push_back({"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", ini); },
                     "Path/File access error - upload.ini (not a regular file)"});
    cases.push_back({"a broken link", [&] { fs::create_symlink("missing.ini", ini); },
                     "File not found - upload.ini"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(ini);
    c.make();
    const Result r =
        program().Run(site, {"REQUEST_METHOD=GET"}, {"", 0, {}, std::chrono::seconds(20)});
    ASSERT_FALSE(r.timedOut);
    if (c.reason.empty()) {
      EXPECT_EQ(r.out, FormResponse());
      continue;
    }
    const std::string page = c.reason.substr(0, c.reason.find(" ("));
    const int number = page.starts_with("Permission") ? 70 : page.starts_with("File") ? 53 : 75;
    EXPECT_EQ(r.out, TrappedErrorPage("ReadSettings", number, page));
    EXPECT_EQ(WithoutDuration(r.err),
              "time=T outcome=error method=GET label=ReadSettings error=" + std::to_string(number) +
                  " reason=\"" + c.reason + "\" addr=\"\" ms=N\n");
  }
}

// A program started from a share, whose path has no drive letter, may find its folder's missing
// settings file as a missing path: that is no settings file, as a missing file is. wine opens no
// file through such a path, so the answer is the page file's failure, as it was before the
// program read settings, and not a failure of ReadSettings.
TEST_P(SettingsFile, AProgramOnAShareWithoutSettingsAnswersAsWithout) {
  if (!program().IsWindows()) GTEST_SKIP() << "a path without a drive letter is Windows' own";
  Site site = Install();
  site.driveless = true;
  EXPECT_EQ(program().Run(site, {"REQUEST_METHOD=GET"}, {}).out,
            TrappedErrorPage("main - call CGI_Main", 76, "Path not found"));
}

// With [pages] ErrorStatus the error page carries that status, for monitoring to see; the page
// itself is the same.
TEST_P(SettingsFile, ErrorStatusGivesTheErrorPageItsStatus) {
  const Site site = Install();
  const std::vector<std::string> badUpload = {
      "REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=b", "CONTENT_LENGTH=0"};
  const std::string page =
      TrappedErrorPage("DecodeMultiPart", 5, "Invalid procedure call or argument");
  WriteFile(site.File("upload.ini"), "[pages]\nErrorStatus = 500\n[log]\nRequests = none\n");
  EXPECT_EQ(program().Run(site, badUpload, {}).out, "Status: 500 Internal Server Error\r\n" + page);
  EXPECT_EQ(program().Run(site, {"REQUEST_METHOD=GET"}, {}).out, FormResponse());
  WriteFile(site.File("upload.ini"), "[log]\nRequests = none\n");
  EXPECT_EQ(program().Run(site, badUpload, {}).out, page);
}

// [pages] Contact names whom the error page sends visitors to, escaped, in place of the maker's
// name; the rest of the page is as without it (ErrorPage above is the page without it).
TEST_P(SettingsFile, ContactNamesTheSiteOnTheErrorPage) {
  const Site site = Install();
  const std::vector<std::string> badUpload = {
      "REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=b", "CONTENT_LENGTH=0"};
  std::string page = TrappedErrorPage("DecodeMultiPart", 5, "Invalid procedure call or argument");
  WriteFile(site.File("upload.ini"),
            "[pages]\nContact = the <Example> & \"Co\" web team at webteam@example.com\n");
  const std::string maker = "\r\nTolvane.\r\n";
  page.replace(page.find(maker), maker.size(),
               "\r\nthe &lt;Example&gt; &amp; &quot;Co&quot; web team at webteam@example.com.\r\n");
  EXPECT_EQ(program().Run(site, badUpload, {}).out, page);
}

PARCELGATE_FOR_EVERY_BUILD(SettingsFile);
}  // namespace
