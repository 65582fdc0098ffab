// Temporary file names, the file-field rows and the client file name.
#include "cgi/temp_store.h"

#include <gtest/gtest.h>

#include "cgi/request_state.h"
#include "platform/platform.h"
#include "tests/child.h"
#include "tests/harness.h"

namespace {

TEST(TempStore, SkipsLeftoversOfAnyKind) {
  harness::TempDir dir;
  harness::WriteFile(dir.path() / "uldr0.tmp", "x");
  std::filesystem::create_directory(dir.path() / "uldr1.tmp");
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "uldr2.tmp");
  State.TempDir = dir.path().string();
  State.TempCounter = 0;
  MakeTempFile();
  EXPECT_EQ(State.CurrentTempPath, (dir.path() / "uldr3.tmp").string());
  EXPECT_EQ(State.TempCounter, 4);
  WriteTempChunk("abc");
  CloseTempFile();
  EXPECT_EQ(harness::ReadFile(dir.path() / "uldr3.tmp"), "abc");
  platform::DeleteFile(State.CurrentTempPath);
}

TEST(TempStore, CounterPastTheLimitEndsWithTheErrorPageAndLeavesNoFile) {
  harness::TempDir dir;
  const auto result = harness::RunInChild([&] {
    State.TempDir = dir.path().string();
    State.TempCounter = 32767;
    State.HeaderSent = false;
    MakeTempFile();
  });
  EXPECT_EQ(result.out, harness::TrappedErrorPage("MakeTempFile", 6, "Overflow"));
  EXPECT_EQ(harness::Entries(dir.path()), std::vector<std::string>{});
}

TEST(TempStore, FileNameOfAClientPath) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"C:\\Documents\\photo.jpg", "photo.jpg"},
      {"/home/u/a.txt", "a.txt"},
      {"a.txt", "a.txt"},
      {"C:\\dir\\", ""},
      {"C:a.txt", "a.txt"},
      {"", ""},
  };
  for (const auto& [path, name] : table) EXPECT_EQ(FileNameOf(path), name) << path;
}

TEST(TempStore, StoreFileFieldsFillsTheRowByName) {
  State.FileCount = 0;
  StoreFileFields("f", "C:\\a.txt", "a.txt", "text", "plain", "/tmp/uldr0.tmp", 5);
  StoreFileFields("g", "", "", "", "", "", 0);
  ASSERT_EQ(State.FileCount, 2);
  const FileField& row = State.FileFields[0];
  EXPECT_EQ(row.FieldName, "f");
  EXPECT_EQ(row.ClientPath, "C:\\a.txt");
  EXPECT_EQ(row.FileName, "a.txt");
  EXPECT_EQ(row.MimeType, "text");
  EXPECT_EQ(row.MimeSubtype, "plain");
  EXPECT_EQ(row.TempPath, "/tmp/uldr0.tmp");
  EXPECT_EQ(row.Size, 5);
  EXPECT_EQ(State.FileFields[1].FieldName, "g");
  State.FileCount = 0;
}

}  // namespace
