#include "app/resumable/body.h"

#include <algorithm>
#include <chrono>

#include "cgi/body_input.h"
#include "cgi/request_state.h"

namespace {
// A long PATCH commits its offset on the way once both have passed since the last commit: on a
// slow link every 8 MiB, on a fast one about once a second, so that the flushes do not set the
// pace of a fast transfer and a kill loses little on either.
constexpr std::int64_t kCommitBytes = 8 << 20;
constexpr std::chrono::seconds kCommitInterval{1};
// Each time this many bytes have been written, the disk is asked to start writing them: it then
// works while the body still streams in, and the commit's flush finds little left to wait for
// (docs/performance.md: 1 MiB did best at 8 MiB and as well as 4 MiB at 64 MiB and 1 GiB).
constexpr std::int64_t kWriteBackBytes = std::int64_t{1} << 20;

// Whether at is the upload's whole length.
bool Completes(const OpenUpload& upload, std::int64_t at) {
  return upload.Record().Length && at == *upload.Record().Length;
}

// The body's bytes written from the upload's offset on; at is where they end.
struct Stream {
  BodyEnd end = BodyEnd::Complete;
  std::int64_t at = 0;
};

Stream Write(const UploadStore& store, OpenUpload& upload, const BodyPlan& plan,
             std::optional<platform::Hash>& hash) {
  const std::int64_t start = upload.Record().Offset;
  Stream stream{BodyEnd::Complete, start};
  // Without a Content-Length, one byte past the room shows a body that is too long.
  std::int64_t left = plan.Declared ? *plan.Declared : plan.Room + (plan.Room < INT64_MAX);
  auto committed = std::chrono::steady_clock::now();
  std::int64_t writtenBack = start;
  WidenBodyPipe(left);
  try {
    while (left > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kBodyReadMax, left));
      const std::string_view bytes = NextBodyBytes(State.InputHandle, want, left);
      if (bytes.empty()) {
        if (plan.Declared) stream.end = BodyEnd::Cut;
        break;
      }
      const auto got = static_cast<std::int64_t>(bytes.size());
      if (stream.at - start + got > plan.Room) {
        stream.end = BodyEnd::TooLong;
        break;
      }
      // Held while the bytes stream, so that a body without a length cannot pass it either.
      if (store.TooLittleSpaceFor(got)) {
        stream.end = BodyEnd::LowSpace;
        break;
      }
      upload.Write(stream.at, bytes);
      if (hash) hash->Add(bytes);
      stream.at += got;
      left -= got;
      if (stream.at - writtenBack >= kWriteBackBytes) {
        upload.StartWriteBack(writtenBack, stream.at);
        writtenBack = stream.at;
      }
      if (!hash && !Completes(upload, stream.at) &&
          stream.at - upload.Record().Offset >= kCommitBytes &&
          std::chrono::steady_clock::now() - committed >= kCommitInterval) {
        upload.Commit(stream.at);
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

BodyEnd StoreBody(const UploadStore& store, OpenUpload& upload, const BodyPlan& plan) {
  const UploadRecord before = upload.Committed();
  std::optional<platform::Hash> hash;
  if (plan.Sum) hash.emplace(plan.Sum->Kind);
  Stream stream = Write(store, upload, plan, hash);
  if (hash && stream.end == BodyEnd::Complete && hash->Finish() != plan.Sum->Digest) {
    stream.end = BodyEnd::Mismatch;
  }
  // A piece that cannot be checked whole is as good as a mismatch.
  if (hash && stream.end == BodyEnd::Cut) stream.end = BodyEnd::Mismatch;
  switch (stream.end) {
    case BodyEnd::TooLong:
    case BodyEnd::Mismatch: upload.RollBack(before); return stream.end;
    case BodyEnd::DiskFull:
    case BodyEnd::LowSpace: upload.DropUncommitted(); return stream.end;
    case BodyEnd::Complete:
    case BodyEnd::Cut: break;
  }
  if (stream.at == upload.Committed().Offset && upload.Record() == upload.Committed()) {
    return stream.end;
  }
  if (plan.BeforeLastCommit && Completes(upload, stream.at)) {
    try {
      plan.BeforeLastCommit(upload);
    } catch (const Failure&) {
      upload.DropUncommitted();
      throw;
    }
  }
  try {
    upload.Commit(stream.at);
  } catch (const Failure& f) {
    // A full folder may refuse even the small record: the upload stays at its last commit.
    if (f.number() != failure::kDiskFull) throw;
    upload.DropUncommitted();
    return BodyEnd::DiskFull;
  }
  return stream.end;
}
