// Where resumable uploads live: the uploads folder, with each upload's data file <id>.bin and its
// state record <id>.info.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/resumable_record.h"
#include "platform/platform.h"

// [resumable] Folder, or the folder named BaseName next to the program.
std::string UploadsFolder();
// Creates the uploads folder when it is missing, as the temporary folder is: a folder that
// cannot be made shows when the first file in it cannot be.
void PrepareUploadsFolder();
std::string DataPath(const std::string& id);
std::string RecordPath(const std::string& id);

// The record of id; none when there is none. An unreadable or damaged record is a failure.
std::optional<UploadRecord> LoadRecord(const std::string& id);
// Replaces the record of id durably: after a crash, the old record or the new one.
void SaveRecord(const std::string& id, const UploadRecord& record);
// Removes the record of id, then its data; either may already be gone.
void RemoveUpload(const std::string& id);
// The data file of an upload, opened and locked for the life of the object; the lock is the
// system's, so it also ends with the process.
class LockedData {
 public:
  // Opens path (an existing data file, or a new one when create) and tries its lock.
  explicit LockedData(const std::string& path, bool create = false);
  ~LockedData();
  LockedData(const LockedData&) = delete;
  LockedData& operator=(const LockedData&) = delete;
  // No data file at the path.
  bool Missing() const { return handle_ < 0; }
  // Another request holds the lock.
  bool Busy() const { return !Missing() && !locked_; }
  platform::Handle Handle() const { return handle_; }

 private:
  platform::Handle handle_ = -1;
  bool locked_ = false;
};

// True when the record's time has passed.
bool IsExpired(const UploadRecord& record, std::int64_t now);
// Removes every expired upload in the folder that no request is writing; returns how many.
int SweepExpiredUploads(std::int64_t now);
