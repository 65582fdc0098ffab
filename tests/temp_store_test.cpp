// Temporary file names, the file-field rows and the client file name.
#include "cgi/temp_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>

#include "cgi/body_input.h"
#include "cgi/multipart.h"
#include "cgi/output.h"
#include "cgi/request_state.h"
#include "platform/platform.h"
#include "tests/child.h"
#include "tests/harness.h"

namespace {

// The store's temporary directory is dir, as TMPDIR names it, with the counter at 0; TMPDIR is
// put back at once, since the other tests' folders follow it.
void UseTempDirectory(const harness::TempDir& dir) {
  const char* before = std::getenv("TMPDIR");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  setenv("TMPDIR", dir.path().c_str(), 1);
  PrepareTempDirectory();
  if (saved) {
    setenv("TMPDIR", saved->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(TempStore, SkipsLeftoversOfAnyKind) {
  harness::TempDir dir;
  harness::WriteFile(dir.path() / "uldr0.tmp", "x");
  std::filesystem::create_directory(dir.path() / "uldr1.tmp");
  std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "uldr2.tmp");
  UseTempDirectory(dir);
  MakeTempFile();
  EXPECT_EQ(CurrentTempPath(), (dir.path() / "uldr3.tmp").string());
  EXPECT_EQ(TempCounter(), 4);
  WriteTempChunk("abc");
  CloseTempFile();
  EXPECT_EQ(harness::ReadFile(dir.path() / "uldr3.tmp"), "abc");
  platform::DeleteFile(CurrentTempPath());
}

// A folder whose leftovers take every name up to uldr32766.tmp: the next file's number passes
// the 16-bit counter.
TEST(TempStore, CounterPastTheLimitEndsWithTheErrorPageAndLeavesNoFile) {
  harness::TempDir dir;
  std::vector<std::string> leftovers;
  for (int n = 0; n < 32767; ++n) leftovers.push_back("uldr" + std::to_string(n) + ".tmp");
  for (const std::string& name : leftovers) harness::WriteFile(dir.path() / name, "");
  std::sort(leftovers.begin(), leftovers.end());
  const auto result = harness::RunInChild([&] {
    UseTempDirectory(dir);
    State.HeaderSent = false;
    MakeTempFile();
  });
  EXPECT_EQ(result.out, harness::TrappedErrorPage("MakeTempFile", 6, "Overflow"));
  EXPECT_EQ(harness::Entries(dir.path()), leftovers);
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

// The rows that a browser's body leaves, every member of each as the decoder fills it.
TEST(TempStore, TheRowsOfABrowsersBody) {
  harness::TempDir dir;
  const std::string body =
      harness::MultipartBody("b", {{"f", "hello", "C:\\dir\\a.txt", true, "text/plain"},
                                   {"note", "n", "", false, ""},
                                   {"g", "", "", true, ""}});
  harness::WriteFile(dir.path() / "body", body);
  const auto result = harness::RunInChild([&] {
    setenv("TMPDIR", dir.path().c_str(), 1);
    State.InputHandle = open((dir.path() / "body").c_str(), O_RDONLY);
    State.Variables.ContentType = harness::MultipartType("b");
    State.Variables.ContentLength = static_cast<std::int32_t>(body.size());
    DecodeMultiPart();
    for (const FileField& r : std::span(State.FileFields).first(State.FileCount)) {
      Send(r.FieldName + "|" + r.ClientPath + "|" + r.FileName + "|" + r.MimeType + "|" +
           r.MimeSubtype + "|" + r.TempPath + "|" + std::to_string(r.Size));
    }
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "f|C:\\dir\\a.txt|a.txt|text|plain|" + dir.path().string() +
                            "/uldr0.tmp|5\r\n"
                            "g||||||0\r\n");
}

}  // namespace
