// Content identification on the native build: libmagic and the system's database on the real
// files of tests/fixtures/types, named by their bytes and not by their names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tests/harness.h"

namespace harness {
namespace {

std::string Head(const std::string& name) {
  const fs::path path = fs::path(PARCELGATE_SOURCE_DIR) / "tests/fixtures/types" / name;
  return ReadFile(path).substr(0, platform::kContentTypeHeadBytes);
}

// The type, or the failure's number and detail.
std::string Outcome(std::string_view head) {
  try {
    return platform::IdentifyContentType(head);
  } catch (const Failure& f) {
    return "failure " + std::to_string(f.number()) + ": " + f.detail();
  }
}

struct Case {
  const char* file;
  const char* type;
};
// A text and a zip named .png are what their bytes are.
constexpr Case kFixtures[] = {
    {"image.png", "image/png"},          {"photo.jpg", "image/jpeg"},
    {"document.pdf", "application/pdf"}, {"text.png", "text/plain"},
    {"archive.png", "application/zip"},
};

TEST(IdentifyContentType, NamesEachFixtureByItsBytes) {
  EXPECT_TRUE(platform::CanIdentifyContentType());
  for (const Case& c : kFixtures) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(platform::IdentifyContentType(Head(c.file)), c.type);
  }
}

// The PNG signature alone names nothing; with the tag of the header chunk after it, the type is
// named although the header's fields are cut off.
TEST(IdentifyContentType, EmptyAndCutHeads) {
  const std::string png = Head("image.png");
  EXPECT_EQ(platform::IdentifyContentType(""), "application/x-empty");
  EXPECT_EQ(platform::IdentifyContentType(png.substr(0, 8)), "application/octet-stream");
  EXPECT_EQ(platform::IdentifyContentType(png.substr(0, 16)), "image/png");
}

// One cookie answers call after call: nothing of one file's answer stays for the next.
TEST(IdentifyContentType, RepeatedCallsGiveTheSameAnswers) {
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : kFixtures) {
      SCOPED_TRACE(c.file);
      EXPECT_EQ(platform::IdentifyContentType(Head(c.file)), c.type);
    }
  }
}

// libmagic takes the database from MAGIC when it is set; this path can never be a file.
constexpr const char* kMissingDatabase = "/dev/null/magic.mgc";

// Each case runs in a fresh process of this program, in which no database is loaded yet.
class IdentifyContentTypeProcess : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The database is read on the first call only: a later call does not look for it again.
TEST_F(IdentifyContentTypeProcess, TheDatabaseIsLoadedOnceAndKept) {
  const std::string png = Head("image.png");
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "[%s]", Outcome(png).c_str());
        setenv("MAGIC", kMissingDatabase, 1);
        std::fprintf(stderr, "[%s]", Outcome(png).c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^\\[image/png\\]\\[image/png\\]$");
}

// The system's database decides, whatever the environment names: a MAGIC variable, or a HOME
// whose .magic.mgc would otherwise be read first.
TEST_F(IdentifyContentTypeProcess, TheEnvironmentDoesNotChooseTheDatabase) {
  const std::string png = Head("image.png");
  EXPECT_EXIT(
      {
        setenv("MAGIC", kMissingDatabase, 1);
        setenv("HOME", kMissingDatabase, 1);
        std::fprintf(stderr, "[%s]", Outcome(png).c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^\\[image/png\\]$");
}

}  // namespace
}  // namespace harness
