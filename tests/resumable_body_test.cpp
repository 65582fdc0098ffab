// How a body goes into an upload's data: each way a body can end, with the data file and the
// saved record afterwards. Bytes first, then the offset; a refused piece leaves both as they were.
#include "app/resumable_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app/resumable_store.h"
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
  std::string data;     // the data file afterwards
  std::int64_t offset;  // the saved record's offset afterwards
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
  // An upload of 11 bytes whose first 5 ("hello") are committed, with the body on standard input.
  UploadRecord Prepare(const std::string& body) {
    Fresh();
    WriteFile(folder_.path() / "in", body);
    State.InputHandle = open((folder_.path() / "in").c_str(), O_RDONLY);
    UploadRecord record;
    record.Length = 11;
    record.Offset = 5;
    record.Expires = 1;
    SaveRecord(kId, record);
    WriteFile(DataPath(kId), "hello");
    return record;
  }
  static constexpr const char* kId = "0123456789abcdef0123456789abcdef";
  TempDir folder_;
};

TEST_F(ResumableBody, EachEndLeavesTheDataAndTheOffsetItShould) {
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
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.label);
    UploadRecord record = Prepare(c.body);
    BodyPlan plan{c.declared, c.room, std::nullopt};
    if (c.sumOf) plan.Sum = ParseChecksum(Sha1Checksum(*c.sumOf));
    const platform::Handle data = platform::OpenUploadFile(DataPath(kId));
    EXPECT_EQ(StoreBody(kId, data, record, plan), c.end);
    platform::CloseUploadFile(data);
    EXPECT_EQ(ReadFile(DataPath(kId)), c.data);
    EXPECT_EQ(record.Offset, c.offset);
    EXPECT_EQ(LoadRecord(kId)->Offset, c.offset);
  }
}

TEST_F(ResumableBody, BytesPastTheOffsetAreDroppedAndMissingOnesAreAFailure) {
  UploadRecord record = Prepare("");
  WriteFile(DataPath(kId), "hello, uncommitted");
  const platform::Handle data = platform::OpenUploadFile(DataPath(kId));
  DropUncommittedData(data, record);
  EXPECT_EQ(ReadFile(DataPath(kId)), "hello");
  record.Offset = 6;
  EXPECT_THROW(DropUncommittedData(data, record), Failure);
  platform::CloseUploadFile(data);
}

}  // namespace
}  // namespace harness
