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
}  // namespace

void HandOffUpload(const std::string& id, UploadRecord& record) {
  const std::string fileName = FileNameOfUpload(record);
  const std::int32_t key = KeepCopy(DataPath(id), ChooseUploadKey(), platform::MoveFileExclusive);
  record.Key = key;
  record.Companion = CompanionOf(fileName, key);
  SaveRecord(id, record);
  RecordFileName(fileName);
  RecordKeptCopy(key, record.Length);
}
