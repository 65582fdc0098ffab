// The kept copy, made from a temporary file of this process (which may become a second name of
// the same file) and from any other file (which is copied byte for byte).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

namespace {
namespace fs = std::filesystem;

// Checks the copies that platform::CopyFileExclusive makes. Each test gets an empty directory,
// makes its source through the platform's calls or through a plain stream, and then looks at
// bytes, mode, inode or link count. The content holds a NUL, so its length is passed outright;
// without it the string would end after 7 bytes.
const std::string kContent("bytes\r\n\0\xff of an upload", 23);

class KeptCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs apart; a directory left under the same id is cleared
    // first.
    dir_ = fs::temp_directory_path() / ("parcelgate_kept_copy_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the copy would fail the S_ISREG
  // check.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t CurrentUmask() {
  // umask gives the old mask only while setting a new one, so the mask is 0 for a moment until the
  // second call restores it.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::string MakeTemporary(const std::string& path) {
  const platform::Handle file = platform::CreateNewFile(path);
  platform::WriteFile(file, kContent);
  platform::CloseFile(file);
  return path;
}

std::string MakePlain(const std::string& path) {
  std::ofstream(path, std::ios::binary) << kContent;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

TEST_F(KeptCopy, HoldsTheBytesAsARegularFileWithTheModeOfACreatedFile) {
  for (const bool temporary : {true, false}) {
    SCOPED_TRACE(temporary ? "temporary source" : "plain source");
    const std::string source =
        temporary ? MakeTemporary(Path("uldr0.tmp")) : MakePlain(Path("plain.bin"));
    const std::string target = Path(temporary ? "upload_100000.dat" : "upload_100001.dat");
    platform::CopyFileExclusive(source, target);
    const struct stat kept = StatOf(target);
    EXPECT_TRUE(S_ISREG(kept.st_mode));
    // With a umask of 022 this is 0666 & ~022 = 0644, unlike the 0600 of the plain source.
    EXPECT_EQ(kept.st_mode & 07777, 0666 & ~CurrentUmask());
    EXPECT_EQ(platform::ReadWholeFile(target), kContent);
    if (!temporary) {
      // A file the process did not make is never touched: it keeps its own mode.
      EXPECT_EQ(StatOf(source).st_mode & 07777, 0600u);
      EXPECT_NE(StatOf(source).st_ino, kept.st_ino);
    }
    // If the copy is a second name of the source, this removes one name and the bytes stay.
    platform::DeleteFile(source);
    EXPECT_EQ(platform::ReadWholeFile(target), kContent);
  }
}

TEST_F(KeptCopy, NeverReplacesAnExistingName) {
  const std::string source = MakeTemporary(Path("uldr0.tmp"));
  const std::string target = Path("upload_100000.dat");
  std::ofstream(target, std::ios::binary) << "another request's copy";
  try {
    platform::CopyFileExclusive(source, target);
    FAIL() << "the existing name was replaced";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), failure::kFileAlreadyExists);
  }
  EXPECT_EQ(platform::ReadWholeFile(target), "another request's copy");
  EXPECT_EQ(platform::ReadWholeFile(source), kContent);
  // One link shows that the refused attempt left no second name on the source.
  EXPECT_EQ(StatOf(source).st_nlink, 1u);
}

}  // namespace
