// The settings file as a site meets it: an unusable one gives its error page at the first GET,
// a usable one changes nothing that a client sees.
#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/upload_outcome.h"

namespace {
using namespace harness;

class SettingsFile : public ProgramTest {};

TEST_P(SettingsFile, AnUnusableFileEndsAGetWithItsErrorPage) {
  const std::pair<std::string, std::string> cases[] = {
      {"[limits]\r\nMaxFileByte = 10M\r\n",
       "Type mismatch - upload.ini line 2, key MaxFileByte: unknown key in [limits]"},
      {"; site settings\n[limits]\nMaxFiles = 3\n\n[logs]\n",
       "Type mismatch - upload.ini line 5: unknown section [logs]"},
      {"[log]\nRequests = <script>\n",
       "Type mismatch - upload.ini line 2, key Requests: the value &lt;script&gt; is not one of "
       "none, errors, all"},
  };
  for (const auto& [text, description] : cases) {
    SCOPED_TRACE(text);
    const Site site = Install();
    WriteFile(site.File("upload.ini"), text);
    const Result r = program().Run(site, {"REQUEST_METHOD=GET"}, {});
    EXPECT_EQ(r.out, TrappedErrorPage("ReadSettings", 13, description));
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
            TrappedErrorPage("ReadSettings", 13,
                             "Type mismatch - upload.ini line 2, key MaxFiles: the value x is not "
                             "a whole number of bytes (digits with K, M or G) up to 2^63 - 1"));
}

TEST_P(SettingsFile, ASettingsFileThatCannotBeReadGivesTheSystemsError) {
  const Site site = Install();
  fs::create_directory(site.File("upload.ini"));
  const Result r = program().Run(site, {"REQUEST_METHOD=GET"}, {});
  if (program().IsWindows()) {
    EXPECT_EQ(r.out, TrappedErrorPage("ReadSettings", 70, "Permission denied - upload.ini"));
  } else {
    EXPECT_EQ(r.out, TrappedErrorPage("ReadSettings", 75, "Path/File access error - upload.ini"));
  }
}

PARCELGATE_FOR_EVERY_BUILD(SettingsFile);
}  // namespace
