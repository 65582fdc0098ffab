// The platform's bounded read of a file that may be missing, on the native build: real files in a
// temporary folder. What the settings file meets through the program is in settings_e2e_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/harness.h"

namespace harness {
namespace {

// Every way of not being there is none: a missing file, a missing folder on the way, a file
// where a folder should be.
TEST(ReadFileIfFound, APathThatCannotBeFoundIsNone) {
  const TempDir root;
  WriteFile(root.path() / "file", "x");
  for (const char* name : {"missing.ini", "missing/upload.ini", "file/upload.ini"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::ReadFileIfFound((root.path() / name).string(), 10), std::nullopt);
  }
}

TEST(ReadFileIfFound, AFileUpToTheBoundIsReadAndOnePastItFails) {
  const TempDir root;
  const fs::path path = root.path() / "upload.ini";
  WriteFile(path, "0123456789");
  EXPECT_EQ(platform::ReadFileIfFound(path.string(), 10), "0123456789");
  try {
    platform::ReadFileIfFound(path.string(), 9);
    ADD_FAILURE() << "read past the bound";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), failure::kPathFileAccessError);
    EXPECT_EQ(f.detail(), "longer than 9 bytes");
  }
}

}  // namespace
}  // namespace harness
