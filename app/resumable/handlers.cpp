#include "app/resumable/handlers.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/resumable/body.h"
#include "app/resumable/cors.h"
#include "app/resumable/exchange.h"
#include "app/resumable/handoff.h"
#include "app/resumable/headers.h"
#include "app/resumable/id.h"
#include "app/resumable/refusal.h"
#include "app/resumable/store.h"
#include "cgi/accept.h"
#include "cgi/body_input.h"
#include "cgi/environment.h"
#include "cgi/error_trap.h"
#include "cgi/file_check.h"
#include "cgi/limits.h"
#include "cgi/output.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/temp_store.h"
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

void CheckLength(const UploadStore& store, std::int64_t length) {
  const auto max = store.MaxBytes();
  if (!max || length <= *max) return;
  RecordLimit(LimitName(Limit::FileBytes));
  Refuse(413, "The upload is longer than the largest this site takes, " + std::to_string(*max) +
                  " bytes");
}

[[noreturn]] void RefuseLowSpace(std::vector<std::string> headers = {}) {
  RecordLimit(LimitName(Limit::FreeBytes));
  Refuse(507, "Too little free space is left for this upload", std::move(headers));
}

void CheckFreeSpace(const UploadStore& store, std::int64_t incoming) {
  if (store.TooLittleSpaceFor(incoming)) RefuseLowSpace();
}

[[noreturn]] void RefuseFull(std::vector<std::string> headers = {}) {
  Refuse(507, "The uploads folder is full", std::move(headers));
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

[[noreturn]] void RefuseByRule(const BrokenRule& broken) {
  RecordRefusal(broken.setting, broken.reason);
  Refuse(415,
         "The file is not of a kind this site accepts (" + broken.reason + "): " + broken.rule);
}

// What the site's creation check says of an upload before anything of it is stored.
void CheckCreationOf(const std::vector<std::pair<std::string, std::string>>& metadata,
                     std::optional<std::int64_t> length) {
  if (const auto refused = CheckCreation(metadata, length)) {
    RecordRefusal("CreationCommand", *refused);
    Refuse(403, *refused);
  }
}

// What is known of a file before a byte of it is stored: its name, and what the site's creation
// check says of the upload.
void CheckNewUpload(const std::string& metadata, std::optional<std::int64_t> length) {
  const auto pairs = MetadataList(metadata);
  std::string name;
  for (const auto& [key, value] : pairs) {
    if (key == "filename") name = FileNameOf(value);
  }
  if (const auto broken = CheckFileName(name)) RefuseByRule(*broken);
  CheckCreationOf(pairs, length);
}

// Once the first bytes of an upload have arrived (or all of a shorter one), the type they show
// must be one that [accept] Types takes; otherwise the upload goes. before is the offset that the
// request began at, arrived where its bytes end (stored, whether committed yet or not). A
// partial upload is judged as the final upload that joins it.
void CheckArrivedContent(OpenUpload& upload, std::int64_t before, std::int64_t arrived) {
  const UploadRecord& record = upload.Record();
  const auto head = static_cast<std::int64_t>(platform::kContentTypeHeadBytes);
  if (State.Settings.AcceptTypes.empty() || record.Partial() || before >= head) return;
  if (arrived < head && arrived != record.Length) return;
  const auto broken = CheckFileType(IdentifyType(upload.Head(platform::kContentTypeHeadBytes)));
  if (!broken) return;
  upload.Remove();
  RefuseByRule(*broken);
}

std::optional<Checksum> ChecksumHeader() {
  const auto text = RequestVariable("HTTP_UPLOAD_CHECKSUM");
  if (!text) return std::nullopt;
  auto checksum = ParseChecksum(*text);
  if (!checksum) Refuse(400, "Upload-Checksum is not sha1 or sha256 with a Base64 digest");
  return checksum;
}

// The program's URL as clients see it: PublicUrl behind a front that maps another path to the
// program, else SCRIPT_NAME.
std::string ProgramUrl() {
  const auto& publicUrl = State.Settings.ResumablePublicUrl;
  return publicUrl ? *publicUrl : RequestVariable("SCRIPT_NAME").value_or("");
}

std::string UploadUrl(const std::string& id) { return ProgramUrl() + "/" + id; }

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

// The upload that PATH_INFO names, as this request meets it (OpenUpload::Settle): 404 when there
// is none, 410 when it has expired and is removed now, 423 when hold (the request changes it)
// and another request holds it. handOff finishes a hand-off that a killed request left; DELETE
// passes none.
OpenUpload MeetUpload(const UploadStore& store, const std::string& id,
                      const std::function<void(OpenUpload&)>& handOff, bool hold) {
  auto upload = store.Open(id);
  if (!upload) Refuse(404, "No such upload");
  switch (upload->Settle(handOff, hold)) {
    case OpenUpload::Settled::Gone: Refuse(404, "No such upload");
    case OpenUpload::Settled::Expired: Refuse(410, "The upload has expired");
    case OpenUpload::Settled::Busy:
      if (hold) Refuse(423, "Another request is writing this upload");
      break;
    case OpenUpload::Settled::HandedOff:
    case OpenUpload::Settled::Live: break;
  }
  return std::move(*upload);
}

std::vector<std::string> StateHeaders(const UploadRecord& record) {
  std::vector<std::string> headers = {"Upload-Offset: " + std::to_string(record.Offset),
                                      "Upload-Expires: " + HttpDate(record.Expires)};
  if (!record.Companion.empty()) headers.push_back("Parcelgate-Companion: " + record.Companion);
  return headers;
}

// What the site made of the whole file before the offset that completes it was committed.
struct Judged {
  bool done = false;
  std::string sha256;  // as CheckWholeUpload gave it
};

// Hands off an upload whose bytes have all arrived (its key may have come with the last commit);
// one that this request judged whole is not checked again.
void FinishIfComplete(OpenUpload& upload, const Judged& judged = {}) {
  const UploadRecord& record = upload.Record();
  if (!record.Finished() || record.Partial() || (record.HandedOff() && !upload.HandOffPending())) {
    return;
  }
  if (judged.done) return HandOffChecked(upload, judged.sha256);
  HandOff(upload);
}

// Refusals for how a body ended; a body that ended well or was cut off keeps what arrived.
void RefuseBodyEnd(BodyEnd end, const UploadRecord& record) {
  const std::vector<std::string> offset = {"Upload-Offset: " + std::to_string(record.Offset)};
  switch (end) {
    case BodyEnd::Mismatch: Refuse(460, "The piece does not match Upload-Checksum");
    case BodyEnd::TooLong: Refuse(413, "The body is longer than the rest of the upload");
    case BodyEnd::DiskFull: RefuseFull(offset);
    case BodyEnd::LowSpace: RefuseLowSpace(offset);
    case BodyEnd::Complete:
    case BodyEnd::Cut: return;
  }
}

void AnswerOptions(const UploadStore& store) {
  std::vector<std::string> headers = {"Tus-Version: 1.0.0",
                                      "Tus-Extension: " + std::string(kExtensions)};
  if (store.MaxBytes()) headers.push_back("Tus-Max-Size: " + std::to_string(*store.MaxBytes()));
  headers.push_back("Tus-Checksum-Algorithm: sha1,sha256");
  SendProtocolResponse(204, headers);
  RecordOutcome("resumable-options");
}

// A browser's question whether a page of another origin may send tus requests.
void AnswerPreflight() {
  SendProtocolResponse(204, PreflightHeaders());
  RecordOutcome("resumable-options");
}

void AnswerHead(const UploadStore& store) {
  const OpenUpload upload = MeetUpload(store, RequestedId(), HandOff, false);
  const UploadRecord& record = upload.Record();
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

// An Upload-Length that a PATCH sends for an upload whose length was deferred; it is saved only
// with the piece's commit.
void ApplyDeferredLength(const UploadStore& store, OpenUpload& upload) {
  const auto length = NumberHeader("HTTP_UPLOAD_LENGTH", "Upload-Length");
  if (!length) return;
  const UploadRecord& record = upload.Record();
  if (record.Length) {
    if (*length != *record.Length) Refuse(400, "Upload-Length cannot change");
    return;
  }
  if (*length < record.Offset) Refuse(400, "Upload-Length is below the offset");
  CheckLength(store, *length);
  upload.SetLength(*length);
}

// The bytes that the upload may still take.
std::int64_t Room(const UploadStore& store, const UploadRecord& record) {
  return (record.Length ? *record.Length : store.MaxBytes().value_or(kMaxNumber)) - record.Offset;
}

// The bytes that a request stores, judged as they arrive: the type rule once the first bytes are
// in, and the whole file (its type, then the site's check) before the offset that completes it
// is committed, so that a check that fails leaves that offset unacknowledged and the client
// sends the last bytes again. before is the offset that the request began at.
BodyEnd StoreJudged(const UploadStore& store, OpenUpload& upload, BodyPlan plan,
                    std::int64_t before, Judged& judged) {
  plan.BeforeLastCommit = [&](OpenUpload& whole) {
    CheckArrivedContent(whole, before, *whole.Record().Length);
    if (!whole.Record().Partial()) {
      judged.sha256 = CheckWholeUpload(whole);
      ChooseKeyBeforeLastCommit(whole, judged.sha256);
    }
    judged.done = true;
  };
  const BodyEnd end = StoreBody(store, upload, plan);
  if (!judged.done) CheckArrivedContent(upload, before, upload.Record().Offset);
  return end;
}

// Stores the body of a PATCH in an upload not yet handed off.
void StorePatch(const UploadStore& store, OpenUpload& upload,
                const std::optional<Checksum>& checksum) {
  upload.PrepareWrite();
  ApplyDeferredLength(store, upload);
  const auto declared = DeclaredBodyLength();
  const std::int64_t room = Room(store, upload.Record());
  if (declared && *declared > room) Refuse(413, "The body is longer than the rest of the upload");
  CheckFreeSpace(store, declared.value_or(0));
  Judged judged;
  const BodyEnd end =
      StoreJudged(store, upload, {declared, room, checksum, {}}, upload.Record().Offset, judged);
  RefuseBodyEnd(end, upload.Record());
  RecordOutcome("resumable-stored");
  FinishIfComplete(upload, judged);
}

void AnswerPatch(const UploadStore& store) {
  const std::string id = RequestedId();
  if (!IsOctetStream()) Refuse(415, "A PATCH is application/offset+octet-stream");
  const auto offset = NumberHeader("HTTP_UPLOAD_OFFSET", "Upload-Offset");
  if (!offset) Refuse(400, "Upload-Offset is missing");
  const auto checksum = ChecksumHeader();
  OpenUpload upload = MeetUpload(store, id, HandOff, true);
  if (upload.Record().Final()) Refuse(403, "A final upload takes no PATCH");
  if (*offset != upload.Record().Offset) Refuse(409, "Upload-Offset is not the upload's offset");
  if (!upload.Record().HandedOff()) {
    StorePatch(store, upload, checksum);
  } else if (DeclaredBodyLength().value_or(0) > 0) {
    Refuse(413, "The upload is complete");
  }
  SendProtocolResponse(204, StateHeaders(upload.Record()));
}

void AnswerDelete(const UploadStore& store) {
  OpenUpload upload = MeetUpload(store, RequestedId(), {}, true);
  upload.Remove();
  SendProtocolResponse(204, {});
  RecordOutcome("resumable-deleted");
}

// A new upload of id; a full uploads folder leaves none of it behind.
OpenUpload CreateUpload(const UploadStore& store, const std::string& id,
                        const UploadRecord& record) {
  try {
    return store.Create(id, record);
  } catch (const Failure& f) {
    if (f.number() == failure::kFileAlreadyExists) {
      Refuse(423, "Another request is writing this upload");
    }
    if (f.number() != failure::kDiskFull) throw;
    RefuseFull();
  }
}

void SendCreated(const OpenUpload& upload) {
  std::vector<std::string> headers = {"Location: " + UploadUrl(upload.Id())};
  const auto state = StateHeaders(upload.Record());
  headers.insert(headers.end(), state.begin(), state.end());
  SendProtocolResponse(201, headers);
}

// The id of an upload URL under SCRIPT_NAME or under the path of PublicUrl (a client that
// resolved Location sends it with the front's scheme and host).
std::optional<std::string> IdOfPart(std::string_view url) {
  const std::string script = RequestVariable("SCRIPT_NAME").value_or("");
  if (!script.empty()) {
    if (auto id = IdOfUploadUrl(url, script)) return id;
  }
  const auto& publicUrl = State.Settings.ResumablePublicUrl;
  if (!publicUrl) return std::nullopt;
  return IdOfUploadUrl(url, PathOfUrl(*publicUrl));
}

// The ids of the partial uploads that Upload-Concat names, in order.
std::vector<std::string> PartIds(const Concat& concat) {
  std::vector<std::string> ids;
  for (const std::string& url : concat.Urls) {
    const auto id = IdOfPart(url);
    if (!id) Refuse(400, "Upload-Concat names an upload that is not one of this program's");
    ids.push_back(*id);
  }
  return ids;
}

// The partial uploads that a final upload joins, each opened and locked, in the order named.
struct Parts {
  std::vector<OpenUpload> uploads;       // each once
  std::vector<const OpenUpload*> order;  // as Upload-Concat names them, repeats included
};

const OpenUpload* Find(const std::vector<OpenUpload>& uploads, const std::string& id) {
  const auto found = std::find_if(uploads.begin(), uploads.end(),
                                  [&](const OpenUpload& u) { return u.Id() == id; });
  return found == uploads.end() ? nullptr : &*found;
}

Parts FinishedParts(const UploadStore& store, const std::vector<std::string>& ids) {
  Parts parts;
  parts.uploads.reserve(ids.size());
  for (const std::string& id : ids) {
    if (Find(parts.uploads, id)) continue;
    auto upload = store.Open(id);
    const auto settled = upload ? upload->Settle({}, true) : OpenUpload::Settled::Gone;
    if (settled == OpenUpload::Settled::Busy) {
      Refuse(423, "Another request is writing a partial upload");
    }
    if (settled != OpenUpload::Settled::Live || !upload->Record().Partial() ||
        !upload->Record().Finished()) {
      Refuse(400, "Upload-Concat names an upload that is not a finished partial upload");
    }
    parts.uploads.push_back(std::move(*upload));
  }
  for (const std::string& id : ids) parts.order.push_back(Find(parts.uploads, id));
  return parts;
}

std::int64_t TotalLength(const Parts& parts) {
  std::int64_t total = 0;
  for (const OpenUpload* part : parts.order) {
    const std::int64_t length = *part->Record().Length;
    if (length > kMaxNumber - total) Refuse(413, "The parts are too long together");
    total += length;
  }
  return total;
}

// The parts that are left of a final upload that is whole or refused: a request killed before it
// removed them.
void RemoveParts(const UploadStore& store, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto part = store.Open(id);
    if (part && part->Record().Partial() && part->Settle({}, true) == OpenUpload::Settled::Live) {
      part->Remove();
    }
  }
}

// Settles the final upload, handing it off when it is whole; a final upload that the site's check
// refuses now (the request that joined the parts was killed, or its check did not answer) goes
// with its parts, as in Join.
OpenUpload::Settled SettleFinal(const UploadStore& store, OpenUpload& final,
                                const std::vector<std::string>& partIds) {
  try {
    return final.Settle(HandOff, true);
  } catch (const Refusal&) {
    RemoveParts(store, partIds);
    throw;
  }
}

// The final upload of id that a request before this one made of partIds, settled; none when there
// is none.
std::optional<OpenUpload> EarlierFinal(const UploadStore& store, const std::string& id,
                                       const std::vector<std::string>& partIds) {
  auto final = store.Open(id);
  if (!final) return final;
  switch (SettleFinal(store, *final, partIds)) {
    case OpenUpload::Settled::Busy: Refuse(423, "Another request is writing this upload");
    case OpenUpload::Settled::Expired:
    case OpenUpload::Settled::Gone: return std::nullopt;
    case OpenUpload::Settled::HandedOff:
    case OpenUpload::Settled::Live: break;
  }
  return final;
}

// Fills the final upload with the parts, hands it off and removes the parts; a full folder
// removes the final upload instead.
void Join(OpenUpload& final, Parts& parts) {
  try {
    final.PrepareWrite();
    final.Join(parts.order);
  } catch (const Failure& f) {
    if (f.number() != failure::kDiskFull) throw;
    final.Remove();
    RefuseFull();
  }
  try {
    CheckArrivedContent(final, 0, final.Record().Offset);
    FinishIfComplete(final);
  } catch (const Refusal&) {
    // A final upload that the site refused goes with its parts.
    for (OpenUpload& part : parts.uploads) part.Remove();
    throw;
  }
  for (OpenUpload& part : parts.uploads) part.Remove();
}

// A final upload's id follows from what it joins, so that a client that repeats the POST (its
// answer lost to a kill) meets the same final upload instead of making a second one.
std::string FinalUploadId(const std::vector<std::string>& ids, const std::string& metadata) {
  std::string seed = "final";
  for (const std::string& id : ids) seed += " " + id;
  return DerivedUploadId(seed + "\n" + metadata);
}

void AnswerConcatenation(const UploadStore& store, const std::string& header,
                         const Concat& concat) {
  if (RequestVariable("HTTP_UPLOAD_LENGTH")) Refuse(400, "A final upload takes no Upload-Length");
  const std::string metadata = MetadataHeader();
  const std::vector<std::string> ids = PartIds(concat);
  const std::string id = FinalUploadId(ids, metadata);
  std::optional<OpenUpload> final = EarlierFinal(store, id, ids);
  if (final && final->Record().Finished()) {
    RemoveParts(store, ids);
  } else {
    Parts parts = FinishedParts(store, ids);
    const std::int64_t total = TotalLength(parts);
    if (!final) {
      CheckLength(store, total);
      CheckFreeSpace(store, total);
      CheckNewUpload(metadata, total);
      final.emplace(CreateUpload(store, id, {total, 0, metadata, header, 0, std::nullopt, {}}));
    }
    Join(*final, parts);
  }
  SendCreated(*final);
}

// Upload-Length, or none for Upload-Defer-Length: 1; exactly one of them.
std::optional<std::int64_t> NewUploadLength(const UploadStore& store) {
  const auto length = NumberHeader("HTTP_UPLOAD_LENGTH", "Upload-Length");
  const auto defer = RequestVariable("HTTP_UPLOAD_DEFER_LENGTH");
  if (defer && *defer != "1") Refuse(400, "Upload-Defer-Length is not 1");
  if (length.has_value() == defer.has_value()) {
    Refuse(400, "A new upload takes either Upload-Length or Upload-Defer-Length: 1");
  }
  if (length) CheckLength(store, *length);
  return length;
}

// A plain or partial upload, with or without its first piece.
void AnswerNewUpload(const UploadStore& store, bool partial) {
  const std::string metadata = MetadataHeader();
  const auto length = NewUploadLength(store);
  const auto declared = DeclaredBodyLength();
  const bool withBody = IsOctetStream();
  if (!withBody && declared.value_or(0) > 0) {
    Refuse(415, "The body of a creation is application/offset+octet-stream");
  }
  const auto checksum = ChecksumHeader();
  const UploadRecord record{length, 0, metadata, partial ? "partial" : "", 0, std::nullopt, {}};
  const std::int64_t room = Room(store, record);
  if (withBody && declared && *declared > room) Refuse(413, "The body is longer than the upload");
  CheckFreeSpace(store, length.value_or(0));
  if (partial) {
    // A part's name and content are judged as those of the final upload that joins it.
    CheckCreationOf(MetadataList(metadata), length);
  } else {
    CheckNewUpload(metadata, length);
  }
  OpenUpload upload = CreateUpload(store, NewUploadId(), record);
  RecordOutcome("resumable-created");
  Judged judged;
  try {
    if (withBody) {
      RefuseBodyEnd(StoreJudged(store, upload, {declared, room, checksum, {}}, 0, judged),
                    upload.Record());
    }
  } catch (const Refusal&) {
    // A first piece that is refused takes its new upload with it: the client learns no URL.
    upload.Remove();
    throw;
  }
  FinishIfComplete(upload, judged);
  SendCreated(upload);
}

void AnswerCreate(const UploadStore& store) {
  // A front that mounts the program as a folder (/api/tus/ to it) passes the creation's "/".
  const std::string path = PathAfterProgram();
  if (!path.empty() && path != "/") {
    Refuse(405, "Uploads are created at the program's own URL", {"Allow: HEAD, PATCH, DELETE"});
  }
  const auto header = RequestVariable("HTTP_UPLOAD_CONCAT");
  if (!header) return AnswerNewUpload(store, false);
  const auto concat = ParseConcat(*header);
  if (!concat || !IsHeaderSafe(*header)) Refuse(400, "Upload-Concat is not partial or final");
  if (concat->Kind == ConcatKind::Final) return AnswerConcatenation(store, *header, *concat);
  AnswerNewUpload(store, true);
}

void Answer(const UploadStore& store, std::string_view method,
            const std::optional<std::string>& version) {
  try {
    if (method == "OPTIONS") return IsAllowedPreflight() ? AnswerPreflight() : AnswerOptions(store);
    if (*version != "1.0.0") Refuse(412, "This server speaks tus 1.0.0", {"Tus-Version: 1.0.0"});
    if (method == "POST") return AnswerCreate(store);
    if (method == "HEAD") return AnswerHead(store);
    if (method == "PATCH") return AnswerPatch(store);
    if (method == "DELETE") return AnswerDelete(store);
    Refuse(405, "Not a method of the tus protocol", {"Allow: OPTIONS, POST, HEAD, PATCH, DELETE"});
  } catch (const Refusal& refusal) {
    SendProtocolResponse(refusal.status, refusal.headers, refusal.message);
    const bool refused =
        refusal.status == 413 || refusal.status == 507 || !State.Record.Rule.empty();
    RecordOutcome(refused ? "refused" : "resumable-rejected");
  } catch (const Failure&) {
    // The error page follows under this head, so that a client sees a failure.
    std::vector<std::string> head = {"Status: " + StatusText(500), "Tus-Resumable: 1.0.0"};
    const auto cors = CorsHeaders();
    head.insert(head.end(), cors.begin(), cors.end());
    head.push_back("Content-type: text/html");
    SendHeaderLines(head);
    throw;
  }
}

// Settles every upload of the folder; a damaged record is skipped, named on standard error, and
// makes the exit status 1.
// Root would make the records and the copies it writes root's: the web server's user could then
// neither change nor remove them. The sweep is refused instead, naming the user to run it as.
void RefuseRootOverAnotherUsersFolder(const std::string& folder) {
  if (!platform::EntryExists(folder)) return;
  if (const auto owner = platform::OtherOwnerWhenRoot(folder)) {
    throw Failure(failure::kPermissionDenied,
                  "Permission denied - --sweep-expired runs as root, and " + folder + " is " +
                      *owner + "'s: run it as " + *owner);
  }
}

int SweepFromCommandLine(const UploadStore& store) {
  int status = 0;
  Trap("SweepExpiredUploads", [&] {
    RefuseRootOverAnotherUsersFolder(store.Folder());
    // An upload that the site's check refuses is removed; one whose check fails stays for a later
    // sweep. Either way the sweep goes on with the next.
    const auto handOff = [&status](OpenUpload& upload) {
      try {
        HandOff(upload);
      } catch (const Refusal& refusal) {
        platform::Write(platform::StandardError(),
                        "Parcelgate: --sweep-expired removed upload " + upload.Id() +
                            ", refused by the check: " + refusal.message + "\n");
      } catch (const CheckFailed& failed) {
        platform::Write(platform::StandardError(),
                        "Parcelgate: --sweep-expired left upload " + upload.Id() +
                            " for a later sweep: " + failed.detail() + "\n");
        status = 1;
      }
    };
    std::vector<std::string> damaged;
    try {
      damaged = store.Sweep(handOff).damaged;
    } catch (const Failure& failure) {
      // The operator runs it: the folder it could not sweep is named.
      throw Failure(failure.number(), failure.description() + " - " + store.Folder(),
                    failure.detail());
    }
    for (const std::string& path : damaged) {
      platform::Write(platform::StandardError(),
                      "Parcelgate: --sweep-expired skipped a damaged record: " + path + "\n");
      status = 1;
    }
    RecordOutcome("resumable-swept");
  });
  return status;
}
}  // namespace

std::optional<int> InterceptResumable() {
  if (!State.Settings.ResumableEnabled) return std::nullopt;
  const UploadStore store(State.Settings);
  const std::string method = UpperCase(State.Variables.RequestMethod);
  if (method.empty()) {
    if (Trim(platform::CommandLineArguments(), " ") != kSweepArgument) return std::nullopt;
    return SweepFromCommandLine(store);
  }
  const auto version = RequestVariable("HTTP_TUS_RESUMABLE");
  if (method != "OPTIONS" && !version) return std::nullopt;
  const auto override = version ? RequestVariable("HTTP_X_HTTP_METHOD_OVERRIDE") : std::nullopt;
  // Held until the request ends with its answer sent (EndRequest lifts it).
  platform::HoldTermination();
  const std::string answered = override ? UpperCase(*override) : method;
  Trap("ResumableUpload", [&] { Answer(store, answered, version); });
  return 0;
}
