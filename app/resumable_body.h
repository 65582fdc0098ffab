// The bytes of a PATCH (or of a creation with upload) stored in an upload's data file. Bytes
// first, then the offset: the record's offset only ever moves after the data before it has been
// flushed to stable storage, so the offset that a HEAD reports is never ahead of the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/resumable_headers.h"
#include "app/resumable_record.h"
#include "platform/platform.h"

struct BodyPlan {
  std::optional<std::int64_t> Declared;  // Content-Length, when the server gave one
  std::int64_t Room = 0;                 // the bytes that the upload may still take
  std::optional<Checksum> Sum;           // Upload-Checksum of the whole piece
};

enum class BodyEnd {
  Complete,  // every byte of the body stored
  Cut,       // the body ended early or a termination signal came: what arrived is stored
  Mismatch,  // the piece does not match its checksum: none of it is kept
  TooLong,   // more bytes than the room: none of it is kept
  DiskFull,  // the file system filled up: what was stored before is kept
};

// Truncates data back to the record's offset: bytes past it are what a cut-off request wrote
// and never committed. Data shorter than the offset is a failure.
void DropUncommittedData(platform::Handle data, const UploadRecord& record);

// Streams the request body into data from record.Offset and saves the record of id with the new
// offset. Without a checksum the offset is also committed on the way, after 8 MiB and a second
// since the last commit, so that a kill loses little; with one, only once the piece has matched.
BodyEnd StoreBody(const std::string& id, platform::Handle data, UploadRecord& record,
                  const BodyPlan& plan);
