#include "app/resumable_body.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/resumable_store.h"
#include "cgi/body_input.h"
#include "cgi/request_state.h"

namespace {
// A long PATCH commits its offset on the way once both have passed since the last commit: on a
// slow link every 8 MiB, on a fast one about once a second, so that the flushes do not set the
// pace of a fast transfer and a kill loses little on either.
constexpr std::int64_t kCommitBytes = 8 << 20;
constexpr std::chrono::seconds kCommitInterval{1};

// The record moves only once it is saved, so that it never tells of bytes it could not commit.
void Commit(const std::string& id, platform::Handle data, UploadRecord& record, std::int64_t at) {
  platform::FlushFile(data);
  UploadRecord committed = record;
  committed.Offset = at;
  SaveRecord(id, committed);
  record = std::move(committed);
}

// Puts data and record back to offset start.
void RollBack(const std::string& id, platform::Handle data, UploadRecord& record,
              std::int64_t start) {
  platform::TruncateFile(data, start);
  if (record.Offset == start) return;
  record.Offset = start;
  SaveRecord(id, record);
}

// The body's bytes written from record.Offset on; at is where they end.
struct Stream {
  BodyEnd end = BodyEnd::Complete;
  std::int64_t at = 0;
};

Stream Write(const std::string& id, platform::Handle data, UploadRecord& record,
             const BodyPlan& plan, std::optional<platform::Hash>& hash) {
  const std::int64_t start = record.Offset;
  Stream stream{BodyEnd::Complete, start};
  // Without a Content-Length, one byte past the room shows a body that is too long.
  std::int64_t left = plan.Declared ? *plan.Declared : plan.Room + (plan.Room < INT64_MAX);
  std::vector<char> block(kBodyReadMax);
  auto committed = std::chrono::steady_clock::now();
  try {
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kBodyReadMax, left));
      const std::size_t got = ReadBody(State.InputHandle, block.data(), want, left);
      if (got == 0) {
        if (plan.Declared) stream.end = BodyEnd::Cut;
        break;
      }
      if (stream.at - start + static_cast<std::int64_t>(got) > plan.Room) {
        stream.end = BodyEnd::TooLong;
        break;
      }
      const std::string_view bytes(block.data(), got);
      platform::WriteAt(data, stream.at, bytes);
      if (hash) hash->Add(bytes);
      stream.at += static_cast<std::int64_t>(got);
      left -= static_cast<std::int64_t>(got);
      if (!hash && stream.at - record.Offset >= kCommitBytes &&
          std::chrono::steady_clock::now() - committed >= kCommitInterval) {
        Commit(id, data, record, stream.at);
        committed = std::chrono::steady_clock::now();
      }
    }
  } catch (const Failure& f) {
    if (f.number() != failure::kDiskFull) throw;
    stream.end = BodyEnd::DiskFull;
  }
  return stream;
}
}  // namespace

void DropUncommittedData(platform::Handle data, const UploadRecord& record) {
  const std::int64_t size = platform::SizeOfFile(data);
  if (size < record.Offset) {
    throw Failure(failure::kDeviceIoError, "the data of the upload is shorter than its offset");
  }
  if (size > record.Offset) platform::TruncateFile(data, record.Offset);
}

BodyEnd StoreBody(const std::string& id, platform::Handle data, UploadRecord& record,
                  const BodyPlan& plan) {
  const std::int64_t start = record.Offset;
  std::optional<platform::Hash> hash;
  if (plan.Sum) hash.emplace(plan.Sum->Kind);
  Stream stream = Write(id, data, record, plan, hash);
  if (hash && stream.end == BodyEnd::Complete && hash->Finish() != plan.Sum->Digest) {
    stream.end = BodyEnd::Mismatch;
  }
  if (stream.end == BodyEnd::TooLong || (hash && stream.end != BodyEnd::Complete)) {
    RollBack(id, data, record, start);
    return stream.end == BodyEnd::Cut ? BodyEnd::Mismatch : stream.end;
  }
  if (stream.at == record.Offset) return stream.end;
  try {
    Commit(id, data, record, stream.at);
  } catch (const Failure& f) {
    // A full folder may refuse even the small record: the offset stays where it was committed.
    if (f.number() != failure::kDiskFull) throw;
    return BodyEnd::DiskFull;
  }
  return stream.end;
}
