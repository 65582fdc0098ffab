// The bytes of a PATCH (or of a creation with upload) stored in an upload's data file. Bytes
// first, then the offset: the record's offset only ever moves after the data before it has been
// flushed to stable storage, so the offset that a HEAD reports is never ahead of the data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/resumable/headers.h"
#include "app/resumable/store.h"

struct BodyPlan {
  std::optional<std::int64_t> Declared;  // Content-Length, when the server gave one
  std::int64_t Room = 0;                 // the bytes that the upload may still take
  std::optional<Checksum> Sum;           // Upload-Checksum of the whole piece
  // Runs once the last byte of the upload is stored, before the offset that says so is committed:
  // the site's judgement of the whole file. A failure leaves the upload at its last commit, so
  // that the client sends the rest again; a refusal has removed the upload.
  std::function<void(OpenUpload&)> BeforeLastCommit;
};

enum class BodyEnd {
  Complete,  // every byte of the body stored
  Cut,       // the body ended early or a termination signal came: what arrived is stored
  Mismatch,  // the piece does not match its checksum: the upload is as it was
  TooLong,   // more bytes than the room: the upload is as it was
  DiskFull,  // the file system filled up: the upload is back at its last commit
  LowSpace,  // less than MinFreeBytes would be left: the upload is back at its last commit
};

// Streams the request body into the upload from its offset and commits the new offset (and a
// length that this request set). Without a checksum the offset is also committed on the way,
// after 8 MiB and a second since the last commit, so that a kill loses little; with one, only
// once the piece has matched. The offset that completes the upload is committed only after
// plan.BeforeLastCommit.
BodyEnd StoreBody(const UploadStore& store, OpenUpload& upload, const BodyPlan& plan);
