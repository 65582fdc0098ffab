/*
 * Turns the data of a finished upload into the kept copy. KeepCopy calls the lambda with a key,
 * and the lambda saves that key and its companion in the record before the data gets its new name.
 * The file name, the kept copy and the outcome are recorded only after KeepCopy has returned.
 */
#include "app/resumable/handoff.h"

#include "app/kept_copy.h"
#include "app/pages.h"
#include "app/resumable/headers.h"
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

void HandOff(OpenUpload& upload) {
  const std::string fileName = FileNameOfUpload(upload.Record());
  const std::int32_t first = upload.Record().Key ? *upload.Record().Key : ChooseUploadKey();
  const std::int32_t key = KeepCopy(first, [&](std::int32_t k) {
    // A resumed hand-off that meets its recorded key again skips the write, so the saved companion
    // stays.
    if (upload.Record().Key != k) upload.RecordKey(k, CompanionOf(fileName, k));
    upload.KeepDataAs(KeptCopyPath(k));
  });
  RecordFileName(fileName);
  RecordKeptCopy(key, upload.Record().Length);
  RecordOutcome("resumable-kept");
}
