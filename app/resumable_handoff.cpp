#include "app/resumable_handoff.h"

#include "app/cgi_main.h"
#include "app/pages.h"
#include "app/resumable_headers.h"
#include "app/resumable_store.h"
#include "cgi/request_log.h"
#include "cgi/temp_store.h"
#include "platform/platform.h"

namespace {
std::string FileNameOfUpload(const UploadRecord& record) {
  const auto pairs = ParseMetadata(record.Metadata);
  return pairs ? FileNameOf(MetadataValue(*pairs, "filename")) : std::string();
}

std::string CompanionOf(const std::string& fileName, std::int32_t key) {
  const std::string_view target = CompanionTarget();
  if (!target.empty()) return CompanionUrl(platform::BaseName(), target, fileName, key);
  WriteMissingSuccessPage();
  return platform::BaseName() + ".html";
}

// Gives the record a key and its companion URL, durably.
void RecordKey(const std::string& id, UploadRecord& record, std::int32_t key) {
  record.Key = key;
  record.Companion = CompanionOf(FileNameOfUpload(record), key);
  SaveRecord(id, record);
}

// Moves the data to the kept copy of the record's key, or of the next free key when another
// request took that name meanwhile.
void MoveToKeptCopy(const std::string& id, UploadRecord& record) {
  const std::int32_t key = KeepCopy(DataPath(id), *record.Key, platform::MoveFileExclusive);
  if (key != *record.Key) RecordKey(id, record, key);
  RecordFileName(FileNameOfUpload(record));
  RecordKeptCopy(key, record.Length);
}
}  // namespace

void HandOffUpload(const std::string& id, UploadRecord& record) {
  // The key is recorded before the data moves, so that a crash in between leaves a hand-off that
  // the next request can finish: the data is then either still in the folder or the kept copy.
  RecordKey(id, record, ChooseUploadKey());
  MoveToKeptCopy(id, record);
}

void FinishHandOff(const std::string& id, UploadRecord& record) {
  if (record.HandedOff() && platform::FileExists(DataPath(id))) MoveToKeptCopy(id, record);
}
