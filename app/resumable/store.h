// Where resumable uploads live, and the one place that changes them. Each upload is its data file
// <id>.bin and its state record <id>.info in the uploads folder. The store keeps one rule at
// every step, so that a kill at any point leaves a state the next request can carry on from:
// bytes first, then the offset that tells of them; a smaller offset is saved before the bytes
// past it go; the data goes before the record; one kept copy, under the key the record names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/resumable/record.h"
#include "platform/platform.h"

struct Settings;

class OpenUpload;

// The uploads folder as the settings name it, and its limits.
class UploadStore {
 public:
  // [resumable] Folder (or the folder named BaseName next to the program), ExpireAfter, and
  // [limits] MaxFileBytes and MinFreeBytes.
  explicit UploadStore(const Settings& settings);

  std::optional<std::int64_t> MaxBytes() const { return maxBytes_; }
  // True when writing incoming more bytes would leave less than MinFreeBytes free.
  bool TooLittleSpaceFor(std::int64_t incoming) const;
  // The expiry of an upload committed now.
  std::int64_t ExpiryFromNow() const;

  // A new upload of id (one that has no record) with record, its data made, empty and locked:
  // the record comes first, so that a kill in between leaves an upload at offset 0 whose data
  // the next PATCH makes. Failure 61 (leaving nothing) when the folder is full, 58 when another
  // request made the same upload meanwhile.
  OpenUpload Create(const std::string& id, UploadRecord record) const;
  // The upload of id, its data opened and its lock tried; none when it has no record. A damaged
  // record is a failure.
  std::optional<OpenUpload> Open(const std::string& id) const;

  struct SweepReport {
    int removed = 0;
    int handedOff = 0;
    std::vector<std::string> damaged;  // the paths of records that could not be read
  };
  // Settles every upload in the folder that no request holds (see OpenUpload::Settle), and
  // removes what killed requests left: stale record writes and data without a record, once they
  // are older than ExpireAfter. handOff hands on a finished upload.
  SweepReport Sweep(const std::function<void(OpenUpload&)>& handOff) const;

 private:
  friend class OpenUpload;
  std::string DataPath(const std::string& id) const;
  std::string RecordPath(const std::string& id) const;
  // The record write in progress (or left by a writer that died) of id.
  std::string RecordWritePath(const std::string& id) const;
  void Prepare() const;
  std::optional<UploadRecord> LoadRecord(const std::string& id) const;
  void SaveRecord(const std::string& id, const UploadRecord& record) const;
  bool OlderThanExpiry(const std::string& path) const;
  void SweepOne(const std::string& id, const std::vector<std::string>& names,
                const std::function<void(OpenUpload&)>& handOff, SweepReport& report) const;

  std::string folder_;
  std::int64_t expireSeconds_;
  std::optional<std::int64_t> maxBytes_;
  std::optional<std::int64_t> minFreeBytes_;
  mutable bool prepared_ = false;  // the folder was looked for (and made when missing)
};

// An upload as one request holds it: its id, its data file (locked unless another request holds
// it) and its record as saved. Every change goes through it, in the order the store's rule asks.
class OpenUpload {
 public:
  OpenUpload(OpenUpload&& other) noexcept;
  OpenUpload& operator=(OpenUpload&&) = delete;
  OpenUpload(const OpenUpload&) = delete;
  ~OpenUpload();

  const std::string& Id() const { return id_; }
  // The record as saved, with a deferred length that this request set and not yet committed.
  const UploadRecord& Record() const { return pending_; }
  // The record as saved.
  const UploadRecord& Committed() const { return saved_; }
  enum class Settled {
    Live,       // as its record says
    Busy,       // another request holds it: as its record says, and it may not be changed
    Expired,    // removed now, its time having passed
    Gone,       // a removal that a killed request began, finished now, or one that ran meanwhile
    HandedOff,  // its bytes had all arrived, and handOff has just handed it on
  };
  // What a request that meets the upload finds, after it has finished what a killed request
  // left: a stale record write is removed, a hand-off that began or whose bytes all arrived is
  // completed by handOff (when given; DELETE gives none) even past the expiry, an expired upload
  // is removed. The lock is taken for that, and always with hold (a request that changes the
  // upload); the record is read again under it. An upload that another request holds is never
  // expired under it.
  Settled Settle(const std::function<void(OpenUpload&)>& handOff, bool hold);

  // The data is cut back to the committed offset (bytes past it were never acknowledged), and
  // made when it is missing at offset 0 (a creation killed before its data). Holds the lock.
  void PrepareWrite();
  // Sets a deferred length; saved with the next commit.
  void SetLength(std::int64_t length);
  // Sets the hand-off's key and companion; saved with the next commit.
  void SetKey(std::int32_t key, const std::string& companion);
  void Write(std::int64_t at, std::string_view bytes);
  // Starts writing the data in [from, to) to stable storage, so that the next commit's flush
  // waits for little.
  void StartWriteBack(std::int64_t from, std::int64_t to);
  // Flushes the data and saves the record with offset and a new expiry.
  void Commit(std::int64_t offset);
  // Puts the upload back to record (an earlier saved state): the record first, then the data.
  void RollBack(const UploadRecord& record);
  // Cuts the data back to the committed offset; the record stays.
  void DropUncommitted();
  // Fills the data with the data of parts in order and commits their total length.
  void Join(const std::vector<const OpenUpload*>& parts);
  // Removes the upload: the data first, so that no data is left that no record names.
  void Remove();

  // The hand-off's steps, for the hand-off alone: records the key and companion durably, with a
  // new expiry.
  void RecordKey(std::int32_t key, const std::string& companion);
  // Gives the locked data the name target (the kept copy); failure 58 when target is another file.
  void KeepDataAs(const std::string& target);
  // The path of the data, for a reader that opens it itself (the site's check).
  std::string DataPath() const;
  // The first n bytes of the data (fewer when it is shorter).
  std::string Head(std::size_t n) const;
  // The record has its key and the data still lies in the folder: a hand-off to finish.
  bool HandOffPending() const { return pending_.HandedOff() && dataPresent_; }

 private:
  friend class UploadStore;
  OpenUpload(const UploadStore& store, std::string id, UploadRecord record);
  // Opens the data (and locks a new one); a missing data file leaves dataPresent_ false.
  void OpenData(bool create);
  // Makes the data, empty and locked, of an upload at offset 0 that has none: what a creation
  // killed before its data file leaves.
  void MakeMissingData();
  // Takes the lock and reads the record again under it; Busy or Gone when that fails.
  std::optional<Settled> Hold();
  // Something is left for Settle to do under the lock.
  bool Unsettled(bool expired, bool arrived, bool handingOff) const;
  void Save(const UploadRecord& record);
  void RemoveStaleRecordWrite();

  const UploadStore* store_;
  std::string id_;
  platform::Handle data_ = -1;
  bool dataPresent_ = false;
  bool locked_ = false;
  UploadRecord saved_;    // as the record file holds it
  UploadRecord pending_;  // saved_ with this request's deferred length
};
