/*
 * Keeps each resumable upload as a data file and a state record, and carries it from creation
 * through writing to hand-off or removal. UploadStore turns ids into paths, loads and saves
 * records and sweeps the folder; OpenUpload is one upload with its data handle, and calls back
 * into the store that made it, which must outlive it. A caller gets one from Create or Open, calls
 * Settle with hold to take the lock and clear leftovers, then PrepareWrite, Write and Commit.
 * saved_ follows the record on disk, while pending_ also carries values that wait for the next
 * Commit.
 */
#include "app/resumable/store.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "app/resumable/id.h"
#include "cgi/error_trap.h"
#include "cgi/settings.h"
#include "platform/platform.h"

namespace {
constexpr std::string_view kDataExtension = ".bin";
constexpr std::string_view kRecordExtension = ".info";
constexpr std::string_view kWriteExtension = ".tmp";
// The latest time an HTTP date can show: 9999-12-31 23:59:59.
constexpr std::int64_t kLatest = 253402300799;

// The id that a name of the folder belongs to: <id>.bin, <id>.info, and the record writes
// <id>.info.tmp and <id>.info.<pid>.<n>.tmp that killed requests leave; none for other names.
std::optional<std::string> IdOfEntry(std::string_view name) {
  constexpr std::size_t kIdLength = 32;
  // The length test comes first, so that a bare id without an extension is turned away and rest is
  // never empty.
  if (name.size() <= kIdLength || !IsUploadId(name.substr(0, kIdLength))) return std::nullopt;
  const std::string_view rest = name.substr(kIdLength);
  const bool known = rest == kDataExtension || rest == kRecordExtension ||
                     (rest.starts_with(kRecordExtension) && rest.ends_with(kWriteExtension));
  if (!known) return std::nullopt;
  return std::string(name.substr(0, kIdLength));
}

// The folder named BaseName next to the program; a program installed without an extension has
// that name itself, and its folder takes ".uploads" after it.
std::string DefaultFolder() {
  const std::string folder = platform::JoinPath(platform::ProgramDir(), platform::BaseName());
  return folder == platform::ExecutablePath() ? folder + ".uploads" : folder;
}
}  // namespace

UploadStore::UploadStore(const Settings& settings)
    : folder_(settings.ResumableFolder.empty() ? DefaultFolder() : settings.ResumableFolder),
      expireSeconds_(settings.ResumableExpireSeconds),
      maxBytes_(settings.MaxFileBytes),
      minFreeBytes_(settings.MinFreeBytes) {}

bool UploadStore::TooLittleSpaceFor(std::int64_t incoming) const {
  // Without a configured minimum nothing is measured. Otherwise Prepare runs first, so that the
  // free space is asked of a folder that exists. With 1000 bytes free, 300 incoming and a minimum
  // of 800, 700 is left and the answer is true; exactly 800 left would still pass.
  if (!minFreeBytes_) return false;
  Prepare();
  return platform::FreeSpace(folder_) - incoming < *minFreeBytes_;
}

std::int64_t UploadStore::ExpiryFromNow() const {
  const std::int64_t now = platform::UnixTime();
  // The lifetime is capped before it is added, so that a huge setting cannot overflow the sum.
  // With 799 seconds left until kLatest and a lifetime of 3600, 799 is added and the result is
  // kLatest.
  return std::min(kLatest, now + std::min(expireSeconds_, kLatest - now));
}

std::string UploadStore::DataPath(const std::string& id) const {
  return platform::JoinPath(folder_, id + std::string(kDataExtension));
}

std::string UploadStore::RecordPath(const std::string& id) const {
  return platform::JoinPath(folder_, id + std::string(kRecordExtension));
}

std::string UploadStore::RecordWritePath(const std::string& id) const {
  return RecordPath(id) + std::string(kWriteExtension);
}

void UploadStore::Prepare() const {
  if (prepared_) return;
  // Set before the attempt, so that a folder that cannot be made is tried once per store and not
  // at every call.
  prepared_ = true;
  try {
    if (platform::EntryExists(folder_)) return;
    platform::CreateDirectory(folder_);
  } catch (const Failure&) {
    // Shown by the first file that cannot be made in it.
  }
}

std::optional<UploadRecord> UploadStore::LoadRecord(const std::string& id) const {
  const std::optional<std::string> text =
      platform::ReadFileIfFound(RecordPath(id), std::numeric_limits<std::int64_t>::max());
  if (!text) return std::nullopt;
  auto record = ParseRecord(*text);
  // A missing record is an empty result, a damaged one this failure; Sweep tells it from others by
  // its number and goes on with the next upload.
  if (!record) throw Failure(failure::kTypeMismatch, "the state record of the upload is damaged");
  return record;
}

void UploadStore::SaveRecord(const std::string& id, const UploadRecord& record) const {
  platform::WriteFileDurably(RecordPath(id), RecordWritePath(id), FormatRecord(record));
}

bool UploadStore::OlderThanExpiry(const std::string& path) const {
  const auto time = platform::ModificationTime(path);
  // A file without a modification time, such as one deleted meanwhile, counts as not old, so the
  // sweep leaves it alone.
  return time && platform::UnixTime() - *time >= expireSeconds_;
}

OpenUpload UploadStore::Create(const std::string& id, UploadRecord record) const {
  Prepare();
  record.Expires = ExpiryFromNow();
  OpenUpload upload(*this, id, record);
  try {
    SaveRecord(upload.id_, record);
    upload.OpenData(true);
  } catch (const Failure& f) {
    // Only a full disk undoes the creation. If the data file could not be made because another
    // request has it, dataPresent_ is still false and the files stay, since they may be that
    // request's.
    if (f.number() == failure::kDiskFull) upload.Remove();
    throw;
  }
  return upload;
}

std::optional<OpenUpload> UploadStore::Open(const std::string& id) const {
  // No lock is taken here, so the record may be outdated by the time it is used; Hold reads it
  // again once the lock is held.
  auto record = LoadRecord(id);
  if (!record) return std::nullopt;
  OpenUpload upload(*this, id, *record);
  upload.OpenData(false);
  return upload;
}

UploadStore::SweepReport UploadStore::Sweep(const std::function<void(OpenUpload&)>& handOff) const {
  if (!platform::EntryExists(folder_)) return {};
  // Grouping the names by id first means that each upload is settled once, however many files it
  // has, and that the listing is complete before anything is deleted.
  std::map<std::string, std::vector<std::string>> entries;
  for (const std::string& name : platform::DirectoryEntries(folder_)) {
    if (const auto id = IdOfEntry(name)) entries[*id].push_back(name);
  }
  SweepReport report;
  for (const auto& entry : entries) {
    const std::string& id = entry.first;
    const auto damaged = Capture([&] { SweepOne(id, entry.second, handOff, report); });
    if (!damaged) continue;
    // A damaged record is only reported, and its files stay because Open throws before the
    // clean-up loop; any other failure ends the sweep.
    if (damaged->number() != failure::kTypeMismatch) throw *damaged;
    report.damaged.push_back(RecordPath(id));
  }
  return report;
}

void UploadStore::SweepOne(const std::string& id, const std::vector<std::string>& names,
                           const std::function<void(OpenUpload&)>& handOff,
                           SweepReport& report) const {
  auto upload = Open(id);
  if (upload) {
    const OpenUpload::Settled settled = upload->Settle(handOff, false);
    report.removed +=
        settled == OpenUpload::Settled::Expired || settled == OpenUpload::Settled::Gone;
    report.handedOff += settled == OpenUpload::Settled::HandedOff;
  }
  // What killed requests left, once no request can still be making it: a record write (which
  // takes a moment) or, without a record, a creation's or a removal's data.
  for (const std::string& name : names) {
    const std::string path = platform::JoinPath(folder_, name);
    const bool write = name.ends_with(kWriteExtension);
    if ((write || !upload) && OlderThanExpiry(path)) platform::DeleteFileIfPresent(path);
  }
}

OpenUpload::OpenUpload(const UploadStore& store, std::string id, UploadRecord record)
    : store_(&store), id_(std::move(id)), saved_(record), pending_(std::move(record)) {}

OpenUpload::OpenUpload(OpenUpload&& other) noexcept
    : store_(other.store_),
      id_(std::move(other.id_)),
      data_(std::exchange(other.data_, -1)),
      dataPresent_(std::exchange(other.dataPresent_, false)),
      locked_(std::exchange(other.locked_, false)),
      saved_(std::move(other.saved_)),
      pending_(std::move(other.pending_)) {}

OpenUpload::~OpenUpload() {
  if (data_ != -1) platform::CloseUploadFile(data_);
}

void OpenUpload::OpenData(bool create) {
  const std::string path = store_->DataPath(id_);
  // A handed-off upload has no data: looked for first, as a deletion does.
  if (!create && !platform::FileExists(path)) return;
  if (create) {
    data_ = platform::CreateUploadFile(path);
  } else if (const auto opened = platform::OpenUploadFile(path)) {
    data_ = *opened;
  } else {
    return;
  }
  dataPresent_ = true;
  if (create) locked_ = platform::TryLockFile(data_);
}

std::optional<OpenUpload::Settled> OpenUpload::Hold() {
  if (locked_) return std::nullopt;
  if (!platform::TryLockFile(data_)) return Settled::Busy;
  // Another request may have committed or removed the upload between Open and the lock, so both
  // copies of the record are replaced by what the disk holds now. An empty result means that the
  // lock is held.
  locked_ = true;
  const auto record = store_->LoadRecord(id_);
  if (!record) return Settled::Gone;
  saved_ = pending_ = *record;
  return std::nullopt;
}

bool OpenUpload::Unsettled(bool expired, bool arrived, bool handingOff) const {
  // Looked at without the lock, to decide whether it is needed at all; Settle asks expired and
  // arrived again afterwards, as Hold may have replaced saved_.
  return expired || (handingOff && (arrived || HandOffPending())) ||
         platform::FileExists(store_->RecordWritePath(id_));
}

void OpenUpload::Save(const UploadRecord& record) {
  store_->SaveRecord(id_, record);
  saved_ = record;
}

void OpenUpload::RemoveStaleRecordWrite() {
  platform::DeleteFileIfPresent(store_->RecordWritePath(id_));
}

OpenUpload::Settled OpenUpload::Settle(const std::function<void(OpenUpload&)>& handOff, bool hold) {
  const auto arrived = [this] {
    return saved_.Finished() && !saved_.Partial() && !saved_.HandedOff();
  };
  const auto expired = [this] { return platform::UnixTime() >= saved_.Expires; };
  // An empty upload whose creation was killed before its data: the hand-off needs the file.
  if (arrived() && handOff) MakeMissingData();
  if (dataPresent_ && (hold || Unsettled(expired(), arrived(), bool(handOff)))) {
    if (const auto held = Hold()) return *held;
  }
  if (!dataPresent_) {
    // Handed off (the data is the kept copy now), a creation killed before its data, or a
    // removal killed between the data and the record: that one is finished here.
    const bool removalLeft = !saved_.HandedOff() && saved_.Offset > 0;
    // Missing data at offset 500 without a key is a removal to finish. At offset 0, or after a
    // hand-off, the record stays until its expiry.
    if (!removalLeft && !expired()) return Settled::Live;
    Remove();
    return removalLeft ? Settled::Gone : Settled::Expired;
  }
  if (!locked_) return Settled::Live;
  RemoveStaleRecordWrite();
  // Tested before the expiry, so that an upload whose bytes all arrived is kept even when it is
  // settled late.
  if (handOff && (arrived() || HandOffPending())) {
    handOff(*this);
    return Settled::HandedOff;
  }
  if (!expired()) return Settled::Live;
  Remove();
  return Settled::Expired;
}

void OpenUpload::MakeMissingData() {
  // The HandedOff test matters for an empty upload: its offset is 0 and its data has moved away,
  // and a new file would make the hand-off look pending again.
  if (!dataPresent_ && saved_.Offset == 0 && !saved_.HandedOff()) OpenData(true);
}

void OpenUpload::PrepareWrite() {
  MakeMissingData();
  if (!dataPresent_) {
    throw Failure(failure::kDeviceIoError, "the data of the upload is missing");
  }
  const std::int64_t size = platform::SizeOfFile(data_);
  if (size < saved_.Offset) {
    throw Failure(failure::kDeviceIoError, "the data of the upload is shorter than its offset");
  }
  // With a saved offset of 8388608 and a file of 9000000 bytes, the last 611392 are cut. A shorter
  // file is refused above, because bytes already acknowledged are gone.
  if (size > saved_.Offset) platform::TruncateFile(data_, saved_.Offset);
}

void OpenUpload::SetLength(std::int64_t length) { pending_.Length = length; }

void OpenUpload::SetKey(std::int32_t key, const std::string& companion) {
  pending_.Key = key;
  pending_.Companion = companion;
}

void OpenUpload::Write(std::int64_t at, std::string_view bytes) {
  platform::WriteAt(data_, at, bytes);
}

void OpenUpload::StartWriteBack(std::int64_t from, std::int64_t to) {
  platform::StartWriteBack(data_, from, to - from);
}

void OpenUpload::Commit(std::int64_t offset) {
  // The flush must precede the save, or a kill could leave a record that counts bytes not yet on
  // disk. The change is made on a copy, so a failed save leaves saved_ and pending_ at the old
  // offset.
  platform::FlushFile(data_);
  UploadRecord committed = pending_;
  committed.Offset = offset;
  committed.Expires = store_->ExpiryFromNow();
  Save(committed);
  pending_ = std::move(committed);
}

void OpenUpload::RollBack(const UploadRecord& record) {
  // A kill after this save leaves surplus bytes, which PrepareWrite cuts; truncating first could
  // leave data shorter than its offset, which PrepareWrite refuses.
  if (saved_ != record) Save(record);
  pending_ = record;
  platform::TruncateFile(data_, record.Offset);
}

void OpenUpload::DropUncommitted() {
  // Also drops a length or key that was set but not committed.
  pending_ = saved_;
  platform::TruncateFile(data_, saved_.Offset);
}

void OpenUpload::Join(const std::vector<const OpenUpload*>& parts) {
  // Every part needs a known length, as it is read unchecked. Parts of 5, 0 and 3 bytes are
  // written at 0 and 5, and 8 is committed.
  std::int64_t at = 0;
  for (const OpenUpload* part : parts) {
    // An empty part may have no data file: a creation killed before it.
    if (*part->saved_.Length == 0) continue;
    platform::AppendFileContent(data_, at, part->data_);
    at += *part->saved_.Length;
  }
  Commit(at);
}

std::string OpenUpload::DataPath() const { return store_->DataPath(id_); }

std::string OpenUpload::Head(std::size_t n) const { return platform::ReadAt(data_, 0, n); }

void OpenUpload::Remove() {
  // The handle stays open until the destructor. A kill after the data is deleted leaves a record
  // without data, which Settle finishes removing at once if its offset is above 0, and otherwise
  // at its expiry.
  if (dataPresent_) {
    platform::DeleteFileIfPresent(store_->DataPath(id_));
    dataPresent_ = false;
  }
  platform::DeleteFileIfPresent(store_->RecordPath(id_));
  platform::DeleteFileIfPresent(store_->RecordWritePath(id_));
}

void OpenUpload::RecordKey(std::int32_t key, const std::string& companion) {
  UploadRecord record = pending_;
  record.Key = key;
  record.Companion = companion;
  // The record lives on from the hand-off, so that a client can still learn the companion of an
  // upload that a later request handed off after it had expired.
  record.Expires = store_->ExpiryFromNow();
  // Saved while the data still lies in the folder, which makes HandOffPending true, so a later
  // Settle can finish the hand-off if this request dies before KeepDataAs.
  Save(record);
  pending_ = std::move(record);
}

void OpenUpload::KeepDataAs(const std::string& target) {
  platform::KeepUploadFile(data_, store_->DataPath(id_), target);
  // Ends the pending state; a later Remove then deletes only the record files.
  dataPresent_ = false;
}
