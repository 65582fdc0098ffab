/*
 * Keeps each upload as two files named after its id, one for the data and one for the state
 * record, in one folder. Records are parsed on load and written whole on save. The sweep finds
 * uploads by their records, tests the expiry, and takes the data lock before it removes the pair.
 */
#include "app/resumable_store.h"

#include "app/resumable_id.h"
#include "cgi/request_state.h"
#include "platform/platform.h"

namespace {
constexpr std::string_view kRecordExtension = ".info";

// A file that is already gone counts as deleted; other failures go on to the caller.
void DeleteIfPresent(const std::string& path) {
  try {
    platform::DeleteFile(path);
  } catch (const Failure& f) {
    if (f.number() != failure::kFileNotFound && f.number() != failure::kPathNotFound) throw;
  }
}
}  // namespace

std::string UploadsFolder() {
  const std::string& folder = State.Settings.ResumableFolder;
  return folder.empty() ? platform::JoinPath(platform::ProgramDir(), platform::BaseName()) : folder;
}

void PrepareUploadsFolder() {
  const std::string folder = UploadsFolder();
  try {
    if (platform::EntryExists(folder)) return;
    platform::CreateDirectory(folder);
  } catch (const Failure&) {
    // Shown by the first file that cannot be made in it.
  }
}

std::string DataPath(const std::string& id) {
  return platform::JoinPath(UploadsFolder(), id + ".bin");
}

std::string RecordPath(const std::string& id) {
  return platform::JoinPath(UploadsFolder(), id + std::string(kRecordExtension));
}

std::optional<UploadRecord> LoadRecord(const std::string& id) {
  const std::string path = RecordPath(id);
  if (!platform::FileExists(path)) return std::nullopt;
  std::string text;
  try {
    text = platform::ReadWholeFile(path);
  } catch (const Failure& f) {
    // Removed by another request since the test.
    if (f.number() == failure::kFileNotFound) return std::nullopt;
    throw;
  }
  auto record = ParseRecord(text);
  if (!record) throw Failure(failure::kTypeMismatch, "the state record of the upload is damaged");
  return record;
}

void SaveRecord(const std::string& id, const UploadRecord& record) {
  platform::WriteFileDurably(RecordPath(id), FormatRecord(record));
}

void RemoveUpload(const std::string& id) {
  // With the record gone first, LoadRecord finds no upload even if deleting the data then fails.
  DeleteIfPresent(RecordPath(id));
  DeleteIfPresent(DataPath(id));
}

LockedData::LockedData(const std::string& path, bool create) {
  try {
    handle_ = create ? platform::CreateUploadFile(path) : platform::OpenUploadFile(path);
  } catch (const Failure& f) {
    // Only opening an existing file may find nothing: handle_ then stays -1, which Missing reports
    // and the destructor skips.
    if (create || f.number() != failure::kFileNotFound) throw;
    return;
  }
  locked_ = platform::TryLockFile(handle_);
}

LockedData::~LockedData() {
  if (!Missing()) platform::CloseUploadFile(handle_);
}

// The limit itself counts as passed: with Expires 100, 99 is in time and 100 is expired.
bool IsExpired(const UploadRecord& record, std::int64_t now) { return now >= record.Expires; }

int SweepExpiredUploads(std::int64_t now) {
  int removed = 0;
  for (const std::string& name : platform::DirectoryEntries(UploadsFolder())) {
    if (!name.ends_with(kRecordExtension)) continue;
    const std::string id = name.substr(0, name.size() - kRecordExtension.size());
    if (!IsUploadId(id)) continue;
    const auto record = LoadRecord(id);
    if (!record || !IsExpired(*record, now)) continue;
    // The lock lasts to the end of this pass, so it covers the removal. A record whose data is
    // missing is not Busy and is removed too.
    const LockedData data(DataPath(id));
    if (!data.Busy()) {
      RemoveUpload(id);
      ++removed;
    }
  }
  return removed;
}
