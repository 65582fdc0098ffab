#include "app/resumable_handlers.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/resumable_body.h"
#include "app/resumable_exchange.h"
#include "app/resumable_handoff.h"
#include "app/resumable_headers.h"
#include "app/resumable_id.h"
#include "app/resumable_refusal.h"
#include "app/resumable_store.h"
#include "cgi/body_input.h"
#include "cgi/error_trap.h"
#include "cgi/output.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace {
constexpr std::string_view kExtensions =
    "creation,creation-with-upload,creation-defer-length,expiration,checksum,termination,"
    "concatenation";
constexpr std::string_view kSweepArgument = "--sweep-expired";
constexpr std::string_view kOctetStream = "application/offset+octet-stream";
// The companion URL holds the name percent-encoded, three bytes for one, in a response header
// that servers cap at about 8 KB.
constexpr std::size_t kMaxFileName = 1024;
constexpr std::int64_t kMaxNumber = std::numeric_limits<std::int64_t>::max();
// What is read and dropped of a body that the answer did not take, so that the server can
// finish writing it and deliver the answer whole.
constexpr std::int64_t kDiscardBytes = std::int64_t{1} << 30;
constexpr std::chrono::seconds kDiscardTime{30};

std::optional<std::int64_t> NumberHeader(std::string_view variable, std::string_view header) {
  const auto text = RequestVariable(variable);
  if (!text) return std::nullopt;
  const auto number = ParseProtocolNumber(*text);
  if (!number) Refuse(400, std::string(header) + " is not a non-negative integer");
  return number;
}

// CONTENT_LENGTH as the server gave it; none when absent or empty.
std::optional<std::int64_t> DeclaredBodyLength() {
  const auto text = RequestVariable("CONTENT_LENGTH");
  if (!text || text->empty()) return std::nullopt;
  return NumberHeader("CONTENT_LENGTH", "Content-Length");
}

bool IsOctetStream() { return LowerCase(State.Variables.ContentType) == kOctetStream; }

std::optional<std::int64_t> MaxBytes() { return State.Settings.MaxFileBytes; }

void CheckLength(std::int64_t length) {
  if (MaxBytes() && length > *MaxBytes()) {
    RecordLimit("MaxFileBytes");
    Refuse(413, "The upload is longer than the largest this site takes, " +
                    std::to_string(*MaxBytes()) + " bytes");
  }
}

void CheckFreeSpace(std::int64_t incoming) {
  const auto& minimum = State.Settings.MinFreeBytes;
  if (!minimum) return;
  PrepareUploadsFolder();
  if (platform::FreeSpace(UploadsFolder()) - incoming < *minimum) {
    RecordLimit("MinFreeBytes");
    Refuse(507, "Too little free space is left for this upload");
  }
}

std::string MetadataHeader() {
  const auto text = RequestVariable("HTTP_UPLOAD_METADATA");
  if (!text || text->empty()) return {};
  const auto pairs = ParseMetadata(*text);
  if (!pairs) Refuse(400, "Upload-Metadata is not a list of unique keys with Base64 values");
  if (MetadataValue(*pairs, "filename").size() > kMaxFileName) {
    Refuse(400, "The filename of Upload-Metadata is longer than 1024 bytes");
  }
  return *text;
}

std::optional<Checksum> ChecksumHeader() {
  const auto text = RequestVariable("HTTP_UPLOAD_CHECKSUM");
  if (!text) return std::nullopt;
  auto checksum = ParseChecksum(*text);
  if (!checksum) Refuse(400, "Upload-Checksum is not sha1 or sha256 with a Base64 digest");
  return checksum;
}

std::int64_t ExpiryFromNow() {
  // The latest time an HTTP date can show: 9999-12-31 23:59:59.
  constexpr std::int64_t kLatest = 253402300799;
  const std::int64_t now = platform::UnixTime();
  return std::min(kLatest, now + std::min(State.Settings.ResumableExpireSeconds, kLatest - now));
}

std::string UploadUrl(const std::string& id) {
  return RequestVariable("SCRIPT_NAME").value_or("") + "/" + id;
}

// PATH_INFO after the program's own URL. IIS passes the whole path, SCRIPT_NAME included, where
// other servers pass only what follows it.
std::string PathAfterProgram() {
  std::string path = RequestVariable("PATH_INFO").value_or("");
  const std::string script = RequestVariable("SCRIPT_NAME").value_or("");
  if (!script.empty() && path.starts_with(script) &&
      (path.size() == script.size() || path[script.size()] == '/')) {
    path.erase(0, script.size());
  }
  return path;
}

// The id that PATH_INFO names; 404 unless it is exactly "/" and one id.
std::string RequestedId() {
  const std::string path = PathAfterProgram();
  if (path.size() < 2 || path.front() != '/' || !IsUploadId(std::string_view(path).substr(1))) {
    Refuse(404, "No such upload");
  }
  return path.substr(1);
}

// The record of id; 404 when there is none. An expired upload is removed (unless another request
// holds it: held is this request's own lock, if it has one) and answered 410. A hand-off that a
// dead request left half done is finished first.
UploadRecord LiveRecord(const std::string& id, const LockedData* held = nullptr) {
  auto record = LoadRecord(id);
  if (!record) Refuse(404, "No such upload");
  if (IsExpired(*record, platform::UnixTime())) {
    if (held) {
      RemoveUpload(id);
    } else if (const LockedData data(DataPath(id)); !data.Busy()) {
      RemoveUpload(id);
    }
    Refuse(410, "The upload has expired");
  }
  if (record->HandedOff() && platform::FileExists(DataPath(id))) {
    if (held) {
      FinishHandOff(id, *record);
    } else if (const LockedData data(DataPath(id)); !data.Missing() && !data.Busy()) {
      FinishHandOff(id, *record);
    }
  }
  return *record;
}

std::vector<std::string> StateHeaders(const UploadRecord& record) {
  std::vector<std::string> headers = {"Upload-Offset: " + std::to_string(record.Offset),
                                      "Upload-Expires: " + HttpDate(record.Expires)};
  if (!record.Companion.empty()) headers.push_back("Parcelgate-Companion: " + record.Companion);
  return headers;
}

void FinishIfComplete(const std::string& id, UploadRecord& record) {
  if (record.Finished() && !record.Partial() && !record.HandedOff()) {
    HandOffUpload(id, record);
    RecordOutcome("resumable-kept");
  }
}

// Refusals for how a body ended; a body that ended well or was cut off keeps what arrived.
void RefuseBodyEnd(BodyEnd end, const UploadRecord& record) {
  switch (end) {
    case BodyEnd::Mismatch: Refuse(460, "The piece does not match Upload-Checksum");
    case BodyEnd::TooLong: Refuse(413, "The body is longer than the rest of the upload");
    case BodyEnd::DiskFull:
      Refuse(507, "The uploads folder is full",
             {"Upload-Offset: " + std::to_string(record.Offset)});
    case BodyEnd::Complete:
    case BodyEnd::Cut: return;
  }
}

void AnswerOptions() {
  std::vector<std::string> headers = {"Tus-Version: 1.0.0",
                                      "Tus-Extension: " + std::string(kExtensions)};
  if (MaxBytes()) headers.push_back("Tus-Max-Size: " + std::to_string(*MaxBytes()));
  headers.push_back("Tus-Checksum-Algorithm: sha1,sha256");
  SendProtocolResponse(204, headers);
  RecordOutcome("resumable-options");
}

void AnswerHead() {
  const UploadRecord record = LiveRecord(RequestedId());
  std::vector<std::string> headers = {"Cache-Control: no-store"};
  headers.push_back(record.Length ? "Upload-Length: " + std::to_string(*record.Length)
                                  : "Upload-Defer-Length: 1");
  if (!record.Metadata.empty()) headers.push_back("Upload-Metadata: " + record.Metadata);
  if (!record.Concat.empty()) headers.push_back("Upload-Concat: " + record.Concat);
  const auto state = StateHeaders(record);
  headers.insert(headers.end(), state.begin(), state.end());
  SendProtocolResponse(200, headers);
  RecordOutcome("resumable-offset");
}

// An Upload-Length that a PATCH sends for an upload whose length was deferred.
void ApplyDeferredLength(const std::string& id, UploadRecord& record) {
  const auto length = NumberHeader("HTTP_UPLOAD_LENGTH", "Upload-Length");
  if (!length) return;
  if (record.Length) {
    if (*length != *record.Length) Refuse(400, "Upload-Length cannot change");
    return;
  }
  if (*length < record.Offset) Refuse(400, "Upload-Length is below the offset");
  CheckLength(*length);
  record.Length = length;
  SaveRecord(id, record);
}

// The bytes that the upload may still take.
std::int64_t Room(const UploadRecord& record) {
  return (record.Length ? *record.Length : MaxBytes().value_or(kMaxNumber)) - record.Offset;
}

// Stores the body of a PATCH in the locked data of an upload not yet handed off.
void StorePatch(const std::string& id, const LockedData& data, UploadRecord& record,
                const std::optional<Checksum>& checksum) {
  if (data.Missing()) Refuse(404, "No such upload");
  DropUncommittedData(data.Handle(), record);
  ApplyDeferredLength(id, record);
  const auto declared = DeclaredBodyLength();
  if (declared && *declared > Room(record)) {
    Refuse(413, "The body is longer than the rest of the upload");
  }
  CheckFreeSpace(declared.value_or(0));
  RefuseBodyEnd(StoreBody(id, data.Handle(), record, {declared, Room(record), checksum}), record);
  RecordOutcome("resumable-stored");
  FinishIfComplete(id, record);
}

void AnswerPatch() {
  const std::string id = RequestedId();
  if (!IsOctetStream()) Refuse(415, "A PATCH is application/offset+octet-stream");
  const auto offset = NumberHeader("HTTP_UPLOAD_OFFSET", "Upload-Offset");
  if (!offset) Refuse(400, "Upload-Offset is missing");
  const auto checksum = ChecksumHeader();
  const LockedData data(DataPath(id));
  if (data.Busy()) Refuse(423, "Another request is writing this upload");
  UploadRecord record = LiveRecord(id, &data);
  if (record.Final()) Refuse(403, "A final upload takes no PATCH");
  if (*offset != record.Offset) Refuse(409, "Upload-Offset is not the upload's offset");
  if (!record.HandedOff()) {
    StorePatch(id, data, record, checksum);
  } else if (DeclaredBodyLength().value_or(0) > 0) {
    Refuse(413, "The upload is complete");
  }
  SendProtocolResponse(204, StateHeaders(record));
}

void AnswerDelete() {
  const std::string id = RequestedId();
  const LockedData data(DataPath(id));
  if (data.Busy()) Refuse(423, "Another request is writing this upload");
  LiveRecord(id, &data);
  RemoveUpload(id);
  SendProtocolResponse(204, {});
  RecordOutcome("resumable-deleted");
}

// Creates the files of a new upload; a full uploads folder leaves none of them behind. The record
// comes first: a crash in between leaves a record of offset 0, which expires and is swept, and
// never a data file that no record names.
std::unique_ptr<LockedData> CreateUpload(const std::string& id, const UploadRecord& record) {
  PrepareUploadsFolder();
  std::unique_ptr<LockedData> data;
  try {
    SaveRecord(id, record);
    data = std::make_unique<LockedData>(DataPath(id), true);
  } catch (const Failure& f) {
    if (f.number() != failure::kDiskFull) throw;
    data.reset();
    RemoveUpload(id);
    Refuse(507, "The uploads folder is full");
  }
  return data;
}

void SendCreated(const std::string& id, const UploadRecord& record) {
  std::vector<std::string> headers = {"Location: " + UploadUrl(id)};
  const auto state = StateHeaders(record);
  headers.insert(headers.end(), state.begin(), state.end());
  SendProtocolResponse(201, headers);
}

// The partial uploads that a final upload joins, each opened and locked, in order.
struct Parts {
  std::vector<std::string> ids;
  std::map<std::string, std::unique_ptr<LockedData>> data;
  std::map<std::string, UploadRecord> records;
};

Parts FinishedParts(const Concat& concat) {
  const std::string script = RequestVariable("SCRIPT_NAME").value_or("");
  Parts parts;
  for (const std::string& url : concat.Urls) {
    const auto id = IdOfUploadUrl(url, script);
    if (!id) Refuse(400, "Upload-Concat names an upload that is not one of this program's");
    parts.ids.push_back(*id);
    if (parts.data.count(*id)) continue;
    auto data = std::make_unique<LockedData>(DataPath(*id));
    if (data->Busy()) Refuse(423, "Another request is writing a partial upload");
    const auto record = LoadRecord(*id);
    if (!record || data->Missing() || !record->Partial() || !record->Finished() ||
        IsExpired(*record, platform::UnixTime())) {
      Refuse(400, "Upload-Concat names an upload that is not a finished partial upload");
    }
    parts.data.emplace(*id, std::move(data));
    parts.records.emplace(*id, *record);
  }
  return parts;
}

std::int64_t TotalLength(const Parts& parts) {
  std::int64_t total = 0;
  for (const std::string& part : parts.ids) {
    const std::int64_t length = *parts.records.at(part).Length;
    if (length > kMaxNumber - total) Refuse(413, "The parts are too long together");
    total += length;
  }
  return total;
}

// Fills the final upload's data with the parts in order and commits its offset.
void JoinParts(const std::string& id, const LockedData& data, const Parts& parts,
               UploadRecord& record) {
  std::int64_t at = 0;
  for (const std::string& part : parts.ids) {
    platform::AppendFileContent(data.Handle(), at, parts.data.at(part)->Handle());
    at += *parts.records.at(part).Length;
  }
  platform::FlushFile(data.Handle());
  record.Offset = at;
  SaveRecord(id, record);
}

void AnswerConcatenation(const std::string& header, const Concat& concat) {
  if (RequestVariable("HTTP_UPLOAD_LENGTH")) Refuse(400, "A final upload takes no Upload-Length");
  const std::string metadata = MetadataHeader();
  const Parts parts = FinishedParts(concat);
  const std::int64_t total = TotalLength(parts);
  CheckLength(total);
  CheckFreeSpace(total);
  const std::string id = NewUploadId();
  UploadRecord record{total, 0, metadata, header, ExpiryFromNow(), std::nullopt, {}};
  JoinParts(id, *CreateUpload(id, record), parts, record);
  FinishIfComplete(id, record);
  for (const auto& [part, partData] : parts.data) RemoveUpload(part);
  SendCreated(id, record);
}

// Upload-Length, or none for Upload-Defer-Length: 1; exactly one of them.
std::optional<std::int64_t> NewUploadLength() {
  const auto length = NumberHeader("HTTP_UPLOAD_LENGTH", "Upload-Length");
  const auto defer = RequestVariable("HTTP_UPLOAD_DEFER_LENGTH");
  if (defer && *defer != "1") Refuse(400, "Upload-Defer-Length is not 1");
  if (length.has_value() == defer.has_value()) {
    Refuse(400, "A new upload takes either Upload-Length or Upload-Defer-Length: 1");
  }
  if (length) CheckLength(*length);
  return length;
}

// A plain or partial upload, with or without its first piece.
void AnswerNewUpload(bool partial) {
  const std::string metadata = MetadataHeader();
  const auto length = NewUploadLength();
  const auto declared = DeclaredBodyLength();
  const bool withBody = IsOctetStream();
  if (!withBody && declared.value_or(0) > 0) {
    Refuse(415, "The body of a creation is application/offset+octet-stream");
  }
  const auto checksum = ChecksumHeader();
  UploadRecord record{length,       0, metadata, partial ? "partial" : "", ExpiryFromNow(),
                      std::nullopt, {}};
  if (withBody && declared && *declared > Room(record)) {
    Refuse(413, "The body is longer than the upload");
  }
  CheckFreeSpace(length.value_or(0));
  const std::string id = NewUploadId();
  auto data = CreateUpload(id, record);
  RecordOutcome("resumable-created");
  try {
    if (withBody) {
      RefuseBodyEnd(StoreBody(id, data->Handle(), record, {declared, Room(record), checksum}),
                    record);
    }
  } catch (const Refusal&) {
    // A first piece that is refused takes its new upload with it: the client learns no URL.
    data.reset();
    RemoveUpload(id);
    throw;
  }
  FinishIfComplete(id, record);
  SendCreated(id, record);
}

void AnswerCreate() {
  if (!PathAfterProgram().empty()) {
    Refuse(405, "Uploads are created at the program's own URL", {"Allow: HEAD, PATCH, DELETE"});
  }
  const auto header = RequestVariable("HTTP_UPLOAD_CONCAT");
  if (!header) return AnswerNewUpload(false);
  const auto concat = ParseConcat(*header);
  if (!concat || !IsHeaderSafe(*header)) Refuse(400, "Upload-Concat is not partial or final");
  if (concat->Kind == ConcatKind::Final) return AnswerConcatenation(*header, *concat);
  AnswerNewUpload(true);
}

void Answer(std::string_view method, const std::optional<std::string>& version) {
  try {
    if (method == "OPTIONS") return AnswerOptions();
    if (*version != "1.0.0") Refuse(412, "This server speaks tus 1.0.0", {"Tus-Version: 1.0.0"});
    if (method == "POST") return AnswerCreate();
    if (method == "HEAD") return AnswerHead();
    if (method == "PATCH") return AnswerPatch();
    if (method == "DELETE") return AnswerDelete();
    Refuse(405, "Not a method of the tus protocol", {"Allow: OPTIONS, POST, HEAD, PATCH, DELETE"});
  } catch (const Refusal& refusal) {
    SendProtocolResponse(refusal.status, refusal.headers, refusal.message);
    RecordOutcome(refusal.status == 413 || refusal.status == 507 ? "refused"
                                                                 : "resumable-rejected");
  } catch (const Failure&) {
    // The error page follows under this head, so that a client sees a failure.
    SendHeaderLines(
        {"Status: " + StatusText(500), "Tus-Resumable: 1.0.0", "Content-type: text/html"});
    throw;
  }
}

// Reads what is left of the body after the answer: a server that cannot write the whole body to
// the program breaks the connection and the client never sees the answer.
void DiscardUnreadBody(std::string_view method) {
  if (platform::TerminationRequested()) return;
  const auto text = RequestVariable("CONTENT_LENGTH");
  std::int64_t left = 0;
  if (text && !text->empty()) {
    left = ParseProtocolNumber(*text).value_or(0);
  } else if (method == "PATCH" || method == "POST") {
    left = kDiscardBytes;
  }
  if (left > 0) {
    DiscardBody(State.InputHandle, std::min(left, kDiscardBytes),
                std::chrono::steady_clock::now() + kDiscardTime);
  }
}

bool SweepFromCommandLine() {
  if (TrimSpaces(platform::CommandLineArguments()) != kSweepArgument) return false;
  Trap("SweepExpiredUploads", [] {
    if (platform::EntryExists(UploadsFolder())) SweepExpiredUploads(platform::UnixTime());
    RecordOutcome("resumable-swept");
  });
  return true;
}
}  // namespace

bool InterceptResumable() {
  if (!State.Settings.ResumableEnabled) return false;
  const std::string method = UpperCase(State.Variables.RequestMethod);
  if (method.empty()) return SweepFromCommandLine();
  const auto version = RequestVariable("HTTP_TUS_RESUMABLE");
  if (method != "OPTIONS" && !version) return false;
  const auto override = version ? RequestVariable("HTTP_X_HTTP_METHOD_OVERRIDE") : std::nullopt;
  platform::HoldTermination();
  const std::string answered = override ? UpperCase(*override) : method;
  Trap("ResumableUpload", [&] { Answer(answered, version); });
  DiscardUnreadBody(method);
  platform::ReleaseTermination();
  return true;
}
