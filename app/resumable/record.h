// The small state record of a resumable upload, kept as text next to its data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct UploadRecord {
  std::optional<std::int64_t> Length;  // none while the length is deferred
  std::int64_t Offset = 0;             // every byte before it is in the data file
  std::string Metadata;                // Upload-Metadata as the client sent it
  std::string Concat;                  // Upload-Concat as the client sent it; empty for neither
  std::int64_t Expires = 0;            // seconds since 1970
  std::optional<std::int32_t> Key;     // the kept copy's key, once handed off
  std::string Companion;               // the companion URL, once handed off

  bool Partial() const { return Concat == "partial"; }
  bool Final() const { return Concat.starts_with("final;"); }
  bool Finished() const { return Length && Offset == *Length; }
  bool HandedOff() const { return Key.has_value(); }

  bool operator==(const UploadRecord&) const = default;
};

// One "name=value" line per member, in a fixed order; members without a value are left out.
std::string FormatRecord(const UploadRecord& record);
// The record that FormatRecord wrote; none for any other text.
std::optional<UploadRecord> ParseRecord(std::string_view text);
