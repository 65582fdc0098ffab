// The platform's hand-off of a locked upload file to its kept name, and the modification time of
// an entry, on the native build: real files in a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "tests/harness.h"

namespace harness {
namespace {

class KeepUploadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = (root_.path() / "upload.bin").string();
    target_ = (root_.path() / "upload_123456.dat").string();
    data_ = platform::CreateUploadFile(source_);
    platform::WriteAt(data_, 0, kContent);
  }
  void TearDown() override { platform::CloseUploadFile(data_); }

  // The failure number of the hand-off; 0 when it succeeds.
  int Keep() {
    try {
      platform::KeepUploadFile(data_, source_, target_);
      return 0;
    } catch (const Failure& f) {
      return f.number();
    }
  }
  struct stat Held() const {
    struct stat st {};
    fstat(static_cast<int>(data_), &st);
    return st;
  }
  // The held file is at target under the mode of a new file, and source is gone.
  void ExpectKept() {
    struct stat kept {};
    ASSERT_EQ(lstat(target_.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, Held().st_ino);
    EXPECT_EQ(kept.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(target_), kContent);
    EXPECT_FALSE(fs::exists(fs::symlink_status(source_)));
  }
  // Nothing was linked, moved or changed: the held file stays at its own name, mode 0600.
  void ExpectUntouched() {
    EXPECT_EQ(Held().st_mode & 07777, 0600u);
    EXPECT_EQ(Held().st_nlink, 1u);
  }

  static constexpr std::string_view kContent = "the bytes of an upload";
  TempDir root_;
  std::string source_;
  std::string target_;
  platform::Handle data_ = -1;

 private:
  // A umask that differs from the file's own mode and the usual 022.
  struct Umask {
    Umask() : saved(umask(027)) {}
    ~Umask() { umask(saved); }
    mode_t saved;
  } umask_;
};

TEST_F(KeepUploadFile, LinksTheHeldFileUnderTheNewFileModeAndRemovesTheSourceName) {
  EXPECT_EQ(Keep(), 0);
  ExpectKept();
}

TEST_F(KeepUploadFile, ATargetThatIsAlreadyThisFileCountsAsMade) {
  ASSERT_EQ(link(source_.c_str(), target_.c_str()), 0);
  EXPECT_EQ(Keep(), 0);
  ExpectKept();
}

TEST_F(KeepUploadFile, ATargetThatIsAnotherFileFailsAndChangesNeitherName) {
  WriteFile(target_, "another request's copy");
  EXPECT_EQ(Keep(), failure::kFileAlreadyExists);
  EXPECT_EQ(ReadFile(target_), "another request's copy");
  EXPECT_EQ(ReadFile(source_), kContent);
}

TEST_F(KeepUploadFile, ASourceThatIsNotTheHeldFileFailsAndNothingChanges) {
  const std::string other = (root_.path() / "other").string();
  WriteFile(other, "another file");
  const std::string held = (root_.path() / "held").string();
  ASSERT_EQ(rename(source_.c_str(), held.c_str()), 0);
  for (const bool asLink : {false, true}) {
    SCOPED_TRACE(asLink ? "a link to the held file" : "another file");
    fs::remove(source_);
    if (asLink) {
      fs::create_symlink(held, source_);
    } else {
      fs::copy_file(other, source_);
    }
    EXPECT_EQ(Keep(), failure::kPathFileAccessError);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(source_)));
    ExpectUntouched();
  }
}

// Where the source's file system is another than the target's, the content is copied.
TEST_F(KeepUploadFile, CopiesAcrossFileSystems) {
  const fs::path mount = root_.path() / "other";
  fs::create_directory(mount);
  if (::mount("parcelgate", mount.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  target_ = (mount / "upload_123456.dat").string();
  EXPECT_EQ(Keep(), 0);
  struct stat kept {};
  const bool made = lstat(target_.c_str(), &kept) == 0;
  const std::string content = ReadFile(target_);
  umount2(mount.c_str(), MNT_DETACH);
  ASSERT_TRUE(made);
  EXPECT_EQ(kept.st_mode & 07777, 0640u);
  EXPECT_EQ(content, kContent);
  EXPECT_FALSE(fs::exists(source_));
}

TEST(ModificationTime, IsTheEntrysOwnTimeAndNoneWhenMissing) {
  TempDir root;
  const fs::path file = root.path() / "record.info.1.0.tmp";
  const fs::path link = root.path() / "dangling";
  WriteFile(file, "");
  fs::create_symlink(root.path() / "missing", link);
  const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const timespec linkTimes[2] = {{0, UTIME_OMIT}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(platform::ModificationTime(file.string()), 1000000000);
  EXPECT_EQ(platform::ModificationTime(link.string()), 1200000000);
  EXPECT_EQ(platform::ModificationTime((root.path() / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace harness
