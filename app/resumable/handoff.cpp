/*
 * Turns an upload whose bytes have all arrived into a kept copy with a companion URL. A new
 * hand-off goes through the check first, and a refused upload is removed and gets no key. An
 * upload whose record already holds a key skips the check and goes straight to the naming. Both
 * ways end in Keep, which puts the key in the record before the data changes its name.
 */
#include "app/resumable/handoff.h"

#include "app/kept_copy.h"
#include "app/pages.h"
#include "app/resumable/headers.h"
#include "app/resumable/refusal.h"
#include "cgi/accept.h"
#include "cgi/file_check.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/temp_store.h"
#include "platform/platform.h"

namespace {
std::string FileNameOfUpload(const UploadRecord& record) {
  const auto pairs = ParseMetadata(record.Metadata);
  return pairs ? FileNameOf(MetadataValue(*pairs, "filename")) : std::string();
}

std::string CompanionOf(const std::string& fileName, std::int32_t key, const std::string& digest) {
  const std::string_view target = CompanionTarget();
  if (!target.empty()) return CompanionUrl(platform::BaseName(), target, fileName, key, digest);
  WriteMissingSuccessPage();
  return platform::BaseName() + ".html";
}

std::string Sha256Of(const OpenUpload& upload) {
  return platform::DigestOfFile(platform::HashKind::Sha256, upload.DataPath());
}

// The file's name, recorded for the log line.
std::string RecordedName(const OpenUpload& upload) {
  const std::string fileName = FileNameOfUpload(upload.Record());
  RecordFileName(fileName);
  return fileName;
}

// Gives the data the kept copy's name under a fresh key (or finishes that), the companion's URL
// with digest (hex, or empty) recorded with the key.
void Keep(OpenUpload& upload, const std::string& fileName, std::optional<std::string> digest) {
  // Works out the digest on the first call and reuses it for further keys, so Keep hashes the data
  // at most once, and not at all when a recorded key is kept.
  const auto companion = [&](std::int32_t k) {
    if (!digest) digest = HandOffDigest(State.Settings.DigestInHandOff ? Sha256Of(upload) : "");
    return CompanionOf(fileName, k, *digest);
  };
  const std::int32_t first = upload.Record().Key ? *upload.Record().Key : ChooseUploadKey();
  const std::int32_t key = KeepCopy(first, [&](std::int32_t k) {
    // A key that the record already holds, from a killed request or from
    // ChooseKeyBeforeLastCommit, is not written again. With key 7 recorded, trying 7 only names
    // the data, while a move to 8 first records 8 with its own companion.
    if (upload.Record().Key != k) upload.RecordKey(k, companion(k));
    upload.KeepDataAs(KeptCopyPath(k));
  });
  RecordKeptCopy(key, upload.Record().Length);
  RecordOutcome("resumable-kept");
}
}  // namespace

std::string CheckWholeUpload(OpenUpload& upload) {
  const std::string fileName = RecordedName(upload);
  // Taken before the early return, because the hand-off may need the digest on a site that checks
  // no files.
  const std::string sha256 = NeedsDigest() ? Sha256Of(upload) : "";
  if (!ChecksFiles()) return sha256;
  FileToCheck file{upload.DataPath(),
                   fileName,
                   upload.Record().Length.value_or(0),
                   sha256,
                   std::nullopt,
                   MetadataList(upload.Record().Metadata)};
  if (IdentifiesContent()) file.type = IdentifyType(upload.Head(platform::kContentTypeHeadBytes));
  const auto refused = CheckFile(file);
  if (!refused) return sha256;
  // The upload goes before the answer is sent, so a refused one is not left to be handed off
  // later.
  upload.Remove();
  RecordRefusal("Command", *refused);
  Refuse(403, *refused);
}

void HandOff(OpenUpload& upload) {
  // A recorded key was recorded after the check said 0: only the naming is left to finish.
  if (upload.Record().HandedOff()) return Keep(upload, RecordedName(upload), std::nullopt);
  HandOffChecked(upload, CheckWholeUpload(upload));
}

void ChooseKeyBeforeLastCommit(OpenUpload& upload, const std::string& sha256) {
  const std::int32_t key = ChooseUploadKey();
  upload.SetKey(key, CompanionOf(RecordedName(upload), key, HandOffDigest(sha256)));
}

void HandOffChecked(OpenUpload& upload, const std::string& sha256) {
  Keep(upload, RecordedName(upload), HandOffDigest(sha256));
}
