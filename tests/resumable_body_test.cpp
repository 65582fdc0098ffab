// How a body goes into an upload's data: each way a body can end, with the data file and the
// saved record afterwards. Bytes first, then the offset; a refused piece leaves both as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/resumable/body.h"
#include "app/resumable/record.h"
#include "app/resumable/store.h"
#include "cgi/request_state.h"
#include "tests/harness.h"
#include "tests/resumable_client.h"

namespace harness {
namespace {

struct BodyCase {
  std::string label;
  std::string body;                      // what standard input holds
  std::optional<std::int64_t> declared;  // Content-Length
  std::int64_t room;
  std::optional<std::string> sumOf;  // Upload-Checksum: sha1 of these bytes
  BodyEnd end;
  std::string data;       // the data file afterwards
  std::int64_t offset;    // the saved record's offset afterwards
  bool deferred = false;  // the length comes with this piece: saved only when it is stored
};

class ResumableBody : public ::testing::Test {
 protected:
  void TearDown() override { Fresh(); }
  // A fresh request state whose uploads folder is the test's own.
  void Fresh() {
    if (State.InputHandle > 2) close(static_cast<int>(State.InputHandle));
    State.Reset();
    State.Settings.ResumableFolder = folder_.path().string();
  }
  // An upload of 11 bytes (or of a length still deferred) whose first 5 ("hello") are committed,
  // with the body on standard input.
  std::optional<OpenUpload> Prepare(const std::string& body, bool deferred = false) {
    Fresh();
    WriteFile(folder_.path() / "in", body);
    State.InputHandle = open((folder_.path() / "in").c_str(), O_RDONLY);
    WriteFile(Record(), std::string(deferred ? "" : "length=11\n") + "offset=5\nexpires=1\n");
    WriteFile(Data(), "hello");
    store_.emplace(State.Settings);
    return store_->Open(kId);
  }
  fs::path Record() const { return folder_.path() / (std::string(kId) + ".info"); }
  fs::path Data() const { return folder_.path() / (std::string(kId) + ".bin"); }
  static constexpr const char* kId = "0123456789abcdef0123456789abcdef";
  TempDir folder_;
  std::optional<UploadStore> store_;
};

TEST_F(ResumableBody, EachEndLeavesTheDataAndTheRecordItShould) {
  const std::vector<BodyCase> cases = {
      {"whole body", " world", 6, 6, std::nullopt, BodyEnd::Complete, "hello world", 11},
      {"cut short", " wo", 6, 6, std::nullopt, BodyEnd::Cut, "hello wo", 8},
      {"empty", "", 0, 6, std::nullopt, BodyEnd::Complete, "hello", 5},
      {"no length, fits", " world", std::nullopt, 6, std::nullopt, BodyEnd::Complete, "hello world",
       11},
      {"no length, too long", " world!", std::nullopt, 6, std::nullopt, BodyEnd::TooLong, "hello",
       5},
      {"checksum matches", " world", 6, 6, " world", BodyEnd::Complete, "hello world", 11},
      {"checksum differs", " world", 6, 6, " worle", BodyEnd::Mismatch, "hello", 5},
      {"checksum of a cut piece", " wo", 6, 6, " world", BodyEnd::Mismatch, "hello", 5},
      {"deferred length, empty piece", "", 0, 6, std::nullopt, BodyEnd::Complete, "hello", 5, true},
      {"deferred length, too long", " world!", std::nullopt, 6, std::nullopt, BodyEnd::TooLong,
       "hello", 5, true},
      {"deferred length, checksum differs", " world", 6, 6, " worle", BodyEnd::Mismatch, "hello", 5,
       true},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto upload = Prepare(c.body, c.deferred);
    ASSERT_TRUE(upload);
    upload->PrepareWrite();
    if (c.deferred) upload->SetLength(11);
    BodyPlan plan{c.declared, c.room, std::nullopt, {}};
    if (c.sumOf) plan.Sum = ParseChecksum(Sha1Checksum(*c.sumOf));
    EXPECT_EQ(StoreBody(*store_, *upload, plan), c.end);
    EXPECT_EQ(ReadFile(Data()), c.data);
    EXPECT_EQ(upload->Record().Offset, c.offset);
    const auto saved = ParseRecord(ReadFile(Record()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Offset, c.offset);
    const bool stored = c.end == BodyEnd::Complete || c.end == BodyEnd::Cut;
    EXPECT_EQ(saved->Length,
              stored || !c.deferred ? std::optional<std::int64_t>(11) : std::nullopt);
    EXPECT_EQ(*saved, upload->Record());
  }
}

TEST_F(ResumableBody, BytesPastTheOffsetAreDroppedAndMissingOnesAreAFailure) {
  {
    auto upload = Prepare("");
    WriteFile(Data(), "hello, uncommitted");
    upload->PrepareWrite();
    EXPECT_EQ(ReadFile(Data()), "hello");
  }
  auto upload = Prepare("");
  WriteFile(Data(), "hell");
  EXPECT_THROW(upload->PrepareWrite(), Failure);
}

}  // namespace
}  // namespace harness
