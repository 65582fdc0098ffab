// The key rule, the percent-encoding and the redirect line.
#include <gtest/gtest.h>

#include <set>

#include "app/cgi_main.h"
#include "app/kept_copy.h"
#include "platform/platform.h"
#include "tests/harness.h"

namespace {

TEST(App, PercentEncodesEveryByte) {
  // Letters and digits are encoded too, and a byte above 0x7F must still give two hex digits: \xe9
  // becomes %E9, with no sign extension.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"abc", "%61%62%63"},
      {" ", "%20"},
      {"a b.txt", "%61%20%62%2E%74%78%74"},
      {"", ""},
      {"\xe9\xff\x01", "%E9%FF%01"},
      {"123456", "%31%32%33%34%35%36"},
  };
  for (const auto& [text, encoded] : table) EXPECT_EQ(PercentEncode(text), encoded);
}

TEST(App, DrawnKeyTruncatesIntoItsRange) {
  // The values fit 100000 + draw * 900000 cut to an integer: the third draw gives 999999.99991,
  // which rounding would carry to 1000000, a seventh digit.
  EXPECT_EQ(DrawKey(0.0), 100000);
  EXPECT_EQ(DrawKey(0.5), 550000);
  EXPECT_EQ(DrawKey(0.9999999999), 999999);
  EXPECT_EQ(NextKey(123456), 123457);
  EXPECT_EQ(NextKey(999999), 100000);
}

TEST(App, ProbeMovesPastTakenKeysAndWraps) {
  const std::set<std::int32_t> taken{500000, 500001, 999998, 999999, 100000};
  const auto isTaken = [&](std::int32_t key) { return taken.count(key) > 0; };
  EXPECT_EQ(ProbeKey(400000, isTaken), 400000);
  EXPECT_EQ(ProbeKey(500000, isTaken), 500002);
  // 999998, 999999 and, after the wrap, 100000 are taken, so 100001 is the first free key.
  EXPECT_EQ(ProbeKey(999998, isTaken), 100001);
}

TEST(App, ProbeGivesUpAfterOneFullCycleOfKeys) {
  std::set<std::int32_t> probed;
  try {
    // insert reports true for a key met for the first time, so each new key counts as taken. Asked
    // twice, a key would count as free, and ProbeKey would return into FAIL.
    ProbeKey(123456, [&](std::int32_t key) { return probed.insert(key).second; });
    FAIL() << "every key was taken";
  } catch (const Failure& f) {
    EXPECT_EQ(f.number(), 58);
  }
  // 100000 to 999999, both included.
  EXPECT_EQ(probed.size(), 900000u);
}

// A kept-copy name taken in the test binary's own folder for the duration of a test.
class TakenKeys {
 public:
  explicit TakenKeys(std::vector<std::int32_t> keys) : keys_(std::move(keys)) {
    for (auto key : keys_) harness::WriteFile(KeptCopyPath(key), "x");
  }
  ~TakenKeys() {
    for (auto key : keys_) std::filesystem::remove(KeptCopyPath(key));
  }

 private:
  std::vector<std::int32_t> keys_;
};

TEST(App, KeepCopyMovesOnWhenTheProbedNameWasTakenMeanwhile) {
  harness::TempDir dir;
  const auto source = dir.path() / "source";
  harness::WriteFile(source, "content");
  // 777777 is handed over as the probed key although its file exists, so the exclusive copy fails
  // there and KeepCopy has to try the next one.
  TakenKeys taken({777777});
  const std::int32_t key = KeepCopy(777777, [&](std::int32_t k) {
    platform::CopyFileExclusive(source.string(), KeptCopyPath(k));
  });
  EXPECT_EQ(key, 777778);
  EXPECT_EQ(harness::ReadFile(KeptCopyPath(key)), "content");
  EXPECT_EQ(harness::ReadFile(KeptCopyPath(777777)), "x");
  // TakenKeys removes just the names it was given. Left behind, this copy would push the next run
  // on to 777779.
  std::filesystem::remove(KeptCopyPath(key));
}

TEST(App, RedirectLine) {
  EXPECT_EQ(RedirectLine("upload", ".vbs?file=", "a b.txt", 123456),
            "<html><head><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=upload.vbs?file="
            "%61%20%62%2E%74%78%74&key=%31%32%33%34%35%36\"></head><body></body></html>");
  EXPECT_EQ(RedirectLine("upload", ".asp?file=", "", 100000),
            "<html><head><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=upload.asp?file="
            "&key=%31%30%30%30%30%30\"></head><body></body></html>");
}

}  // namespace
