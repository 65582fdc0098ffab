// Platform pieces that are plain text work: the Windows temporary folder and command line.
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace {

TEST(Platform, TheTemporaryFolderIsAtTheRootOfTheProgramsDrive) {
  EXPECT_EQ(platform::DriveTempDirectory("C:\\inetpub\\scripts\\upload.exe"), "C:\\temp");
  EXPECT_EQ(platform::DriveTempDirectory("D:\\web\\bin\\upload.exe"), "D:\\temp");
  // No backslash has to follow the colon, and the drive letter keeps its case.
  EXPECT_EQ(platform::DriveTempDirectory("d:upload.exe"), "d:\\temp");
  // The longest path that passes has 32767 characters, colon included. One more fails with number
  // 6, and so does a network path, which has no drive colon.
  EXPECT_EQ(platform::DriveTempDirectory(std::string(32766, 'x') + ":"),
            std::string(32766, 'x') + ":\\temp");
  for (const std::string& path :
       {std::string("\\\\server\\share\\upload.exe"), std::string(32767, 'x') + ":"}) {
    try {
      platform::DriveTempDirectory(path);
      ADD_FAILURE() << path.substr(0, 40);
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), 6);
    }
  }
}

TEST(Platform, CompanionCommandLine) {
  // The script and the file name stand in quotes, the last argument does not.
  EXPECT_EQ(platform::CompanionCommandLine("C:\\site\\bin\\receive.vbs", "report.txt", "123456"),
            "cscript.exe \"C:\\site\\bin\\receive.vbs\" \"report.txt\" 123456");
}

}  // namespace
