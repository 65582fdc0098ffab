// The crash matrix. Each operation of the resumable mode runs on the crash build (CMakeLists.txt),
// which ends before its PARCELGATE_CRASH_AT-th change of the file system as a kill would, with the
// stop at 1, 2, 3 ... until a run passes every point. After each stop the client's next requests:
// HEAD, the request again or the rest of the upload, HEAD again. Then the checks that no stop may
// break: no HEAD reports an offset ahead of the stored bytes or over bytes that are not the
// source's; each upload whose bytes all arrived ends in one kept copy, equal to its source, under
// the one key that every HEAD names; the uploads folder keeps only the records of handed-off
// uploads, and nothing else is left behind. With the site's check, whose run has stop points of its
// own, no kept copy is there after any request before the check said 0, and an upload that it
// refuses ends with no kept copy and gone. On the native build the same stops are also made from
// outside, by strace killing the program at the n-th call of each system call that changes files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "tests/harness.h"
#include "tests/recording_check.h"
#include "tests/resumable_client.h"

namespace harness {
namespace {

using namespace std::chrono_literals;

constexpr int kStopStatus = 86;         // the crash build's exit at its stop point
constexpr int kKilledStatus = 128 + 9;  // SIGKILL, as strace sends it
constexpr int kMaxStops = 1000;         // a guard against a matrix that never ends
constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// The calls that this system's C library makes for the platform's changes of files.
const std::vector<std::string> kChangingCalls = {
    "openat", "write",  "pwrite64", "ftruncate", "fsync", "fdatasync",      "rename",
    "link",   "unlink", "chmod",    "fchmod",    "mkdir", "copy_file_range"};

std::string Pattern(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

bool IsUploadId(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// How a run is stopped: at the crash build's n-th point, or, when syscall is set, by strace at the
// n-th call of that system call. n = 0 never stops.
struct Stop {
  int n = 0;
  std::string syscall;
  int Status() const { return syscall.empty() ? kStopStatus : kKilledStatus; }
};

// What must become of a source: one kept copy, none, or one if anything of it was stored; or,
// Refused, all of it sent and no kept copy, the site's check refusing it, and the upload gone.
enum class Expect { Kept, Gone, KeptIfStored, Refused };

// What a HEAD reported.
struct Head {
  int status = 0;  // 0: not asked yet
  std::int64_t offset = 0;
  std::optional<std::int64_t> length;  // none while deferred
  bool final = false;
  std::string key;  // of Parcelgate-Companion; empty when there is none

  bool HandedOff() const { return status == 200 && length && offset == *length && !key.empty(); }
};

int StatusOf(std::string_view out) {
  const std::string status = HeaderOf(out, "Status");
  return status.empty() ? 0 : std::atoi(status.c_str());
}

// The digits after "&key=" in a companion URL, whose every byte is percent-encoded.
std::string KeyOfCompanion(std::string_view companion) {
  const auto at = companion.find("&key=");
  if (at == std::string_view::npos) return {};
  std::string key;
  for (std::size_t i = at + 5; i + 3 <= companion.size() && companion[i] == '%'; i += 3) {
    key += static_cast<char>(std::stoi(std::string(companion.substr(i + 1, 2)), nullptr, 16));
  }
  return key;
}

// The failure of an error page, or the status line of another answer.
std::string Answer(std::string_view out) {
  const auto info = out.find("<b>Error info:</b>");
  if (info != std::string_view::npos) {
    return std::string(out.substr(info + 18, out.find("\r\n", info) - info - 18));
  }
  return HeaderOf(out, "Status");
}

// One site with the crash build, the uploads that its client knows and what each must become.
class CrashRun {
 public:
  // check: the answer of the site's check, which records each of its runs; none without one.
  CrashRun(const Program& program, const fs::path& root, std::string_view settings,
           std::optional<int> check)
      : program_(program),
        site_(program.Install(root, "upload", Executable::Crash)),
        checked_(check.has_value()) {
    std::string all(settings);
    if (check) all += "[check]\nCommand = " + RecordingCheck(program, site_, *check) + "\n";
    Settings(all);
    // A companion script, so that the companion URL names the key; a resumable hand-off starts
    // no companion.
    WriteFile(site_.File("upload.vbs"), "' the companion\r\n");
  }

  // The stop of a creation at which its bytes are committed and it is not handed off yet.
  int handOffStop = 0;

  void Settings(std::string_view more) {
    WriteFile(site_.File("upload.ini"), "[resumable]\nEnabled = yes\n" + std::string(more));
  }

  Result Send(const TusRequest& request, const Stop& stop = {}, Input input = {}) {
    if (input.bytes.empty()) input.bytes = request.body;
    return Run(TusEnv(request), input, {}, stop);
  }
  Result Sweep(const Stop& stop = {}) { return Run({}, {}, {"--sweep-expired"}, stop); }

  // A new upload of source, its first bytes sent with the creation; the client knows it by label.
  std::string Create(const std::string& label, const std::string& source, Expect expect,
                     std::size_t sent, std::vector<std::string> headers = {}) {
    headers.push_back("HTTP_UPLOAD_METADATA=filename " + Base64(label + ".txt"));
    if (std::none_of(headers.begin(), headers.end(),
                     [](const std::string& h) { return h.starts_with("HTTP_UPLOAD_DEFER"); })) {
      headers.push_back("HTTP_UPLOAD_LENGTH=" + std::to_string(source.size()));
    }
    const std::string id = CreatedId(Send({"POST", "", headers, source.substr(0, sent)}).out);
    Know(id, label, source, expect);
    return id;
  }
  void Know(const std::string& id, const std::string& label, const std::string& source,
            Expect expect) {
    uploads_[id] = {label, source, expect, {}, {}};
    order_.push_back(id);
  }
  // What an upload that the operation itself creates, and no client learns of, must become.
  void ExpectNew(const std::string& label, const std::string& source, Expect expect) {
    fresh_ = {label, source, expect, {}, {}};
  }
  // The upload's record tells of every byte of length and of no key.
  bool RecordSaysFinishedNotHandedOff(const std::string& id, std::size_t length) const {
    const std::string record = ReadFile(Folder() / (id + ".info"));
    const std::string offset = "offset=" + std::to_string(length) + "\n";
    return record.find(offset) != std::string::npos && record.find("key=") == std::string::npos;
  }
  void Expire(const std::string& id) { ExpireRecord(Folder() / (id + ".info")); }
  const std::string& Id(std::size_t i) const { return order_.at(i); }
  const std::string& Source(const std::string& id) const { return uploads_.at(id).source; }
  const std::string& FreshSource() const { return fresh_.source; }
  // The ids in the uploads folder that the client does not know yet.
  std::vector<std::string> Unknown() {
    std::vector<std::string> ids;
    for (const std::string& id : Ids()) {
      if (!uploads_.count(id)) ids.push_back(id);
    }
    return ids;
  }

  Head HeadOf(const std::string& id) {
    const Result result = Send({"HEAD", "/" + id, {}, ""});
    Upload& upload = UploadOf(id);
    Head& head = upload.head;
    head = {};
    head.status = StatusOf(result.out);
    if (const std::string offset = HeaderOf(result.out, "Upload-Offset"); !offset.empty()) {
      head.offset = std::stoll(offset);
    }
    if (const std::string length = HeaderOf(result.out, "Upload-Length"); !length.empty()) {
      head.length = std::stoll(length);
    }
    head.final = HeaderOf(result.out, "Upload-Concat").starts_with("final;");
    head.key = KeyOfCompanion(HeaderOf(result.out, "Parcelgate-Companion"));
    if (!head.key.empty()) upload.keys.insert(head.key);
    if (head.status == 200) {
      CheckStoredBytes(id, upload);
    } else if (head.status != 404 && head.status != 410 &&
               !(head.status == 403 && upload.expect == Expect::Refused)) {
      // 403: the HEAD that finished the hand-off, and the check refused it.
      Fault("HEAD of " + Name(id) + " answered " + Answer(result.out));
    }
    return head;
  }

  // The client's requests after the operation: HEAD, the request again when it got no answer,
  // the rest of each unfinished upload, HEAD again. Then the operator's sweep, once ExpireAfter
  // has passed for what a stopped request left and no client can name (a record write, data
  // without a record): their times are moved back by a year, the records' expiries stay.
  void Recover(void (*repeat)(CrashRun&), bool stopped) {
    stored_ = !KeptCopies(site_).empty();
    for (const std::string& name : Entries(Folder())) stored_ = stored_ || name.ends_with(".info");
    for (const std::string& id : Ids()) HeadOf(id);
    if (stopped && repeat) repeat(*this);
    for (const std::string& id : Ids()) Resume(id);
    for (const std::string& id : Ids()) HeadOf(id);
    for (const std::string& name : Entries(Folder())) {
      fs::last_write_time(Folder() / name, fs::file_time_type::clock::now() - 24h * 365);
    }
    const Result sweep = Sweep();
    if (sweep.status != 0) Fault("the sweep afterwards answered " + Answer(sweep.out));
  }

  std::vector<std::string> Faults() {
    CheckFolders();
    CheckKeptCopies();
    CheckRefusedGone();
    return std::move(faults_);
  }

 private:
  struct Upload {
    std::string label;
    std::string source;
    Expect expect;
    Head head;                   // the last HEAD
    std::set<std::string> keys;  // every key that an answer named
  };

  Result Run(std::vector<std::string> env, const Input& input, const std::vector<std::string>& args,
             const Stop& stop) {
    const std::size_t answers = CheckAnswers(site_).size();
    const Result result = RunProgram(std::move(env), input, args, stop);
    AwaitCheckLeftRunning(program_, site_, result, answers);
    if (checked_) ObserveTheCheck();
    return result;
  }

  Result RunProgram(std::vector<std::string> env, const Input& input,
                    const std::vector<std::string>& args, const Stop& stop) {
    if (stop.syscall.empty()) {
      if (stop.n > 0) env.push_back("PARCELGATE_CRASH_AT=" + std::to_string(stop.n));
      return program_.Run(site_, env, input, args);
    }
    env.push_back("TMPDIR=" + site_.temp.string());
    std::vector<std::string> argv = {
        FindOnPath("strace")->string(),
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "trace=" + stop.syscall,
        "-e",
        "inject=" + stop.syscall + ":signal=KILL:when=" + std::to_string(stop.n),
        site_.File("upload.cgi").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env, input, site_.dir);
  }

  fs::path Folder() const { return site_.dir / "upload"; }
  fs::path KeptPath(const std::string& key) const { return site_.File("upload_" + key + ".dat"); }

  // The known uploads and those with a record in the folder.
  std::vector<std::string> Ids() {
    std::vector<std::string> ids = order_;
    for (const std::string& name : Entries(Folder())) {
      const std::string id = name.substr(0, name.find('.'));
      if (name == id + ".info" && IsUploadId(id) &&
          std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
      }
    }
    return ids;
  }

  Upload& UploadOf(const std::string& id) {
    if (!uploads_.count(id)) Know(id, fresh_.label, fresh_.source, fresh_.expect);
    return uploads_.at(id);
  }
  std::string Name(const std::string& id) const {
    return uploads_.count(id) ? uploads_.at(id).label + " (" + id.substr(0, 8) + ")"
                              : id.substr(0, 8);
  }
  void Fault(const std::string& text) { faults_.push_back(text); }

  // The bytes before the reported offset are stored, in the data file or in the kept copy, and
  // are the source's.
  void CheckStoredBytes(const std::string& id, const Upload& upload) {
    const auto offset = static_cast<std::size_t>(upload.head.offset);
    const fs::path data = Folder() / (id + ".bin");
    std::optional<std::string> stored;
    if (fs::exists(data)) {
      stored = ReadFile(data);
    } else if (!upload.head.key.empty() && fs::exists(KeptPath(upload.head.key))) {
      stored = ReadFile(KeptPath(upload.head.key));
    }
    if (!stored) {
      if (offset > 0)
        Fault("HEAD reports offset " + std::to_string(offset) + " of " + Name(id) +
              ", whose bytes are nowhere");
    } else if (stored->size() < offset) {
      Fault("HEAD reports offset " + std::to_string(offset) + " of " + Name(id) +
            ", ahead of the " + std::to_string(stored->size()) + " bytes stored");
    } else if (stored->compare(0, offset, upload.source, 0, offset) != 0) {
      Fault("the " + std::to_string(offset) + " bytes before the offset of " + Name(id) +
            " are not the source's");
    }
  }

  // A client PATCHes the rest of an upload that HEAD reports unfinished, with the length where
  // it was deferred; an upload whose offset is its length is done for the client.
  void Resume(const std::string& id) {
    Upload& upload = UploadOf(id);
    if (upload.head.status == 0) HeadOf(id);
    const Head& head = upload.head;
    // A refused upload is sent whole, as a client that does not know of the check sends it.
    if (upload.expect == Expect::Gone || head.status != 200 || head.final ||
        (head.length && head.offset >= *head.length)) {
      return;
    }
    std::vector<std::string> headers = {"HTTP_UPLOAD_OFFSET=" + std::to_string(head.offset)};
    if (!head.length)
      headers.push_back("HTTP_UPLOAD_LENGTH=" + std::to_string(upload.source.size()));
    const Result result = Send(
        {"PATCH", "/" + id, headers, upload.source.substr(static_cast<std::size_t>(head.offset))});
    if (StatusOf(result.out) >= 500)
      Fault("the PATCH of the rest of " + Name(id) + " answered " + Answer(result.out));
    const std::string key = KeyOfCompanion(HeaderOf(result.out, "Parcelgate-Companion"));
    if (!key.empty()) upload.keys.insert(key);
  }

  // Only the records of handed-off uploads stay in the uploads folder; no temporary file stays
  // anywhere.
  void CheckFolders() {
    for (const std::string& name : Entries(Folder())) {
      const std::string id = name.substr(0, name.find('.'));
      if (name == id + ".info" && uploads_.count(id) && uploads_.at(id).head.HandedOff()) continue;
      std::string what = uploads_.count(id) ? Name(id) + name.substr(id.size()) : name;
      if (name == id + ".info" && uploads_.count(id)) {
        const Head& head = uploads_.at(id).head;
        what += " (offset " + std::to_string(head.offset) + " of " +
                (head.length ? std::to_string(*head.length) : "a deferred length") +
                (head.key.empty() ? ", not handed off)" : ", key " + head.key + ")");
      }
      Fault("left in the uploads folder: " + what);
    }
    for (const std::string& name : Entries(site_.dir)) {
      if (name.ends_with(".tmp")) Fault("left beside the program: " + name);
    }
    for (const std::string& name : TempLeftovers(site_)) {
      Fault("left in the temporary folder: " + name);
    }
  }

  // Each source has the kept copies it must have, under the key that its uploads' HEADs name.
  void CheckKeptCopies() {
    std::map<std::string, std::vector<std::string>> copies;  // source label: keys
    for (const std::string& name : KeptCopies(site_)) {
      const std::string content = ReadFile(site_.File(name));
      const auto owner = std::find_if(uploads_.begin(), uploads_.end(),
                                      [&](const auto& u) { return u.second.source == content; });
      if (owner != uploads_.end()) {
        copies[owner->second.label].push_back(KeyOf(name));
      } else if (!fresh_.label.empty() && fresh_.source == content) {
        copies[fresh_.label].push_back(KeyOf(name));
      } else {
        Fault("the kept copy " + name + " is no upload's source (" +
              std::to_string(content.size()) + " bytes)");
      }
    }
    std::map<std::string, std::vector<const Upload*>> bySource;
    for (const auto& [id, upload] : uploads_) bySource[upload.label].push_back(&upload);
    if (!fresh_.label.empty() && !bySource.count(fresh_.label)) bySource[fresh_.label] = {&fresh_};
    for (const auto& [label, uploads] : bySource) {
      const Expect expect = uploads.front()->expect;
      const std::size_t want =
          expect == Expect::Kept || (expect == Expect::KeptIfStored && stored_) ? 1 : 0;
      const std::vector<std::string>& keys = copies[label];
      if (keys.size() != want) {
        Fault(label + ": " + std::to_string(keys.size()) + " kept copies instead of " +
              std::to_string(want));
      }
      std::set<std::string> named;
      bool namedAtLast = false;
      for (const Upload* upload : uploads) {
        named.insert(upload->keys.begin(), upload->keys.end());
        namedAtLast = namedAtLast || (keys.size() == 1 && upload->head.key == keys.front());
      }
      if (named.size() > 1)
        Fault(label + ": the answers name " + std::to_string(named.size()) + " keys");
      if (keys.size() == 1 && !namedAtLast) {
        Fault(label + ": no HEAD names the key " + keys.front() + " of its kept copy");
      }
    }
  }

  bool ARecordNamesAKey() const {
    for (const std::string& name : Entries(Folder())) {
      if (name.ends_with(".info") &&
          ReadFile(Folder() / name).find("\nkey=") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // With the site's check, after every request (a stopped one too): a kept copy is there only once
  // the check has said 0, and once the record names the key, the check has said 0 and runs no
  // more.
  void ObserveTheCheck() {
    const std::string answers = CheckAnswers(site_);
    const std::vector<std::string> kept = KeptCopies(site_);
    if (!kept.empty() && answers.find('0') == std::string::npos && !keptUnchecked_) {
      keptUnchecked_ = true;
      Fault("the kept copy " + kept.front() + " is there, and the check has not said 0 (its " +
            "answers: \"" + answers + "\")");
    }
    if (!answersAtKey_) {
      if (ARecordNamesAKey()) answersAtKey_ = answers;
    } else if (answers != *answersAtKey_) {
      Fault("the check ran after the key was recorded (its answers: \"" + *answersAtKey_ +
            "\", then \"" + answers + "\")");
      answersAtKey_ = answers;
    }
  }

  // An upload that the check refuses has been checked, and the last HEAD finds it gone.
  void CheckRefusedGone() {
    for (const auto& [id, upload] : uploads_) {
      if (upload.expect != Expect::Refused) continue;
      if (CheckAnswers(site_).empty()) Fault(Name(id) + ": the check never ran");
      if (upload.head.status != 404 && upload.head.status != 410) {
        Fault(Name(id) + ": the last HEAD answered " + std::to_string(upload.head.status) +
              " after the check refused it");
      }
    }
  }

  const Program& program_;
  Site site_;
  bool checked_;
  bool keptUnchecked_ = false;               // reported once
  std::optional<std::string> answersAtKey_;  // the check's answers when a record first named a key
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> order_;
  Upload fresh_{"", "", Expect::Gone, {}, {}};
  bool stored_ = false;  // a record or a kept copy was there when the operation ended
  std::vector<std::string> faults_;
};

// One operation of the matrix: its settings, what is there before it, the request that is
// stopped, and what the client repeats when that request got no answer.
struct Operation {
  std::string_view name;
  std::string_view settings;
  void (*prepare)(CrashRun& run);
  Result (*perform)(CrashRun& run, const Stop& stop);
  void (*repeat)(CrashRun& run);
  // Also stopped from outside, by strace. The PATCH that commits on the way is not: its pause of
  // a second makes each of its hundred runs a second long, and its calls are those of the other
  // operations. Nor are those with a check: strace -f counts the check's own calls apart and would
  // kill the check at its n-th call too, which ends the check, not the program.
  bool outsideView = true;
  // The answer of the site's check ([check] Command), which every hand-off runs; none without one.
  std::optional<int> check = std::nullopt;
};

TusRequest Concatenation(CrashRun& run) {
  return {"POST",
          "",
          {"HTTP_UPLOAD_CONCAT=final;" + std::string(kScriptName) + "/" + run.Id(0) + " " +
               std::string(kScriptName) + "/" + run.Id(1),
           "HTTP_UPLOAD_METADATA=filename " + Base64("joined.txt")},
          ""};
}

const Operation kCreation{
    "a creation with the whole upload", "",
    [](CrashRun& run) { run.ExpectNew("the upload", Pattern(3000, 1), Expect::KeptIfStored); },
    [](CrashRun& run, const Stop& stop) {
      const std::string& source = run.FreshSource();
      return run.Send({"POST",
                       "",
                       {"HTTP_UPLOAD_LENGTH=" + std::to_string(source.size()),
                        "HTTP_UPLOAD_METADATA=filename " + Base64("the upload.txt")},
                       source},
                      stop);
    },
    nullptr};

// Over 8 MiB, a pause of over a second, then the rest: the piece after the pause commits the
// offset on the way, and the end commits it again and hands the upload off.
const Operation kCommitOnTheWay{
    "a PATCH that commits on the way and completes the upload",
    "",
    [](CrashRun& run) {
      run.Create("the upload", Pattern(9 * kMiB + 128 * kKiB, 2), Expect::Kept, 0);
    },
    [](CrashRun& run, const Stop& stop) {
      const std::string& id = run.Id(0);
      return run.Send({"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=0"}, run.Source(id)}, stop,
                      {"", 8 * kMiB + 128 * kKiB, 1100ms});
    },
    nullptr,
    false};

// A corrupted second piece under the checksum of the right one: 460, and the piece rolled back.
const Operation kChecksumRollback{
    "a PATCH with a wrong checksum after a good piece", "",
    [](CrashRun& run) { run.Create("the upload", Pattern(4000, 3), Expect::Kept, 2000); },
    [](CrashRun& run, const Stop& stop) {
      const std::string& id = run.Id(0);
      const std::string piece = run.Source(id).substr(2000);
      std::string corrupted = piece;
      for (char& c : corrupted) c = static_cast<char>(~c);
      return run.Send({"PATCH",
                       "/" + id,
                       {"HTTP_UPLOAD_OFFSET=2000", "HTTP_UPLOAD_CHECKSUM=" + Sha1Checksum(piece)},
                       corrupted},
                      stop);
    },
    nullptr};

// A body without a length that runs past MaxFileBytes, first its 256 KiB read with the rest of
// the source and foreign bytes written, then 413 and the rollback; the client then sends the
// rest with the length.
const Operation kTooLongChunkedPatch{
    "a chunked PATCH of a deferred-length upload past MaxFileBytes",
    "[limits]\nMaxFileBytes = 600K\n",
    [](CrashRun& run) {
      run.Create("the upload", Pattern(400 * kKiB, 4), Expect::Kept, 100 * kKiB,
                 {"HTTP_UPLOAD_DEFER_LENGTH=1"});
    },
    [](CrashRun& run, const Stop& stop) {
      const std::string& id = run.Id(0);
      const std::string body =
          run.Source(id).substr(100 * kKiB, 100 * kKiB) + Pattern(500 * kKiB, 5);
      return run.Send({"PATCH",
                       "/" + id,
                       {"HTTP_UPLOAD_OFFSET=" + std::to_string(100 * kKiB), "CONTENT_LENGTH="},
                       body},
                      stop);
    },
    nullptr};

const Operation kDelete{
    "a DELETE of an unfinished upload", "",
    [](CrashRun& run) { run.Create("the deleted upload", Pattern(4000, 6), Expect::Gone, 1000); },
    [](CrashRun& run, const Stop& stop) {
      return run.Send({"DELETE", "/" + run.Id(0), {}, ""}, stop);
    },
    [](CrashRun& run) {
      run.Send({"DELETE", "/" + run.Id(0), {}, ""});
    }};

const Operation kConcatenation{
    "a concatenation of two finished partial uploads", "",
    [](CrashRun& run) {
      const std::string first = Pattern(3000, 7);
      const std::string second = Pattern(2000, 8);
      run.Create("part 1", first, Expect::Gone, first.size(), {"HTTP_UPLOAD_CONCAT=partial"});
      run.Create("part 2", second, Expect::Gone, second.size(), {"HTTP_UPLOAD_CONCAT=partial"});
      run.ExpectNew("the final upload", first + second, Expect::Kept);
    },
    [](CrashRun& run, const Stop& stop) { return run.Send(Concatenation(run), stop); },
    [](CrashRun& run) { run.Send(Concatenation(run)); }};

// The PATCH that brings an upload's last bytes, and its hand-off with the site's check: stopped
// before the check starts, while it runs, after it answered, and at each change of a file.
Result PatchTheRest(CrashRun& run, const Stop& stop) {
  const std::string& id = run.Id(0);
  return run.Send({"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=1000"}, run.Source(id).substr(1000)},
                  stop);
}

const Operation kCheckKeeps{
    "a PATCH that completes an upload whose check answers 0",
    "",
    [](CrashRun& run) { run.Create("the upload", Pattern(3000, 13), Expect::Kept, 1000); },
    PatchTheRest,
    nullptr,
    false,
    0};

const Operation kCheckRefuses{
    "a PATCH that completes an upload whose check answers 1",
    "",
    [](CrashRun& run) { run.Create("the upload", Pattern(3000, 14), Expect::Refused, 1000); },
    PatchTheRest,
    nullptr,
    false,
    1};

// An empty upload: whole at its creation, whose record is saved before its hand-off, so that a
// stop in between leaves an upload that the sweep must hand off (an upload with bytes has its
// key saved with the offset that completes it).
const TusRequest kFinishedAtCreation{
    "POST",
    "",
    {"HTTP_UPLOAD_LENGTH=0", "HTTP_UPLOAD_METADATA=filename " + Base64("finished.txt")},
    ""};

const Operation kSweep{
    "the sweep of expired uploads", "",
    [](CrashRun& run) {
      run.Expire(run.Create("the expired upload", Pattern(3000, 9), Expect::Gone, 1000));
      if (run.handOffStop > 0) {
        run.Send(kFinishedAtCreation, {run.handOffStop, ""});
        for (const std::string& id : run.Unknown()) {
          run.Know(id, "the expired upload that was never handed off", "", Expect::Kept);
          run.Expire(id);
        }
      }
      run.Create("the live upload", Pattern(3000, 11), Expect::Kept, 1000);
    },
    [](CrashRun& run, const Stop& stop) { return run.Sweep(stop); },
    [](CrashRun& run) { run.Sweep(); }};

class ResumableCrash : public ProgramTest {
 protected:
  // The stops of one view of an operation, and those that failed a check.
  struct Tally {
    int stops = 0;
    std::vector<std::string> failing;
    std::set<std::string> steps;  // what the crash build named at its stops
    std::string Text() const {
      std::string text = std::to_string(stops);
      for (std::size_t i = 0; i < failing.size(); ++i)
        text += (i ? " " : " (failing at ") + failing[i];
      return failing.empty() ? text : text + ")";
    }
  };

  // Runs the operation stopped at 1, 2, 3 ... (of the crash build's points, or of the calls of
  // syscall under strace) until a run passes them all, and checks each run.
  Tally RunMatrix(const Operation& operation, const std::string& syscall = "") {
    if (&operation == &kSweep && !handOffStop_) handOffStop_ = FindHandOffStop();
    Tally tally;
    for (int n = 1; n <= kMaxStops; ++n) {
      const TempDir root;
      CrashRun run(program(), root.path(), operation.settings, operation.check);
      run.handOffStop = handOffStop_.value_or(0);
      operation.prepare(run);
      const Stop stop{n, syscall};
      const Result result = operation.perform(run, stop);
      const bool stopped = result.status == stop.Status();
      // The run that strace does not stop is the crash build's run without a stop.
      if (!stopped && !syscall.empty()) break;
      run.Recover(operation.repeat, stopped);
      const std::vector<std::string> faults = run.Faults();
      if (!faults.empty()) {
        tally.failing.push_back(std::to_string(n));
        std::string text;
        for (const std::string& fault : faults) text += "\n  " + fault;
        ADD_FAILURE() << operation.name << ", "
                      << (stopped ? StopName(stop, result.err) : "the run without a stop") << ":"
                      << text;
      }
      if (!stopped) break;
      tally.stops = n;
      tally.steps.insert(StopStep(result.err));
    }
    return tally;
  }

  // The matrix of the crash build's points, and on the native build where strace is there the
  // matrix of each changing call; the stop counts go to standard output and the test's record.
  void RunAll(const Operation& operation) {
    const Tally points = RunMatrix(operation);
    RecordProperty("stop_points", points.stops);
    std::cout << "[ crash    ] " << program().Name() << ", " << operation.name << ": "
              << points.Text() << " stop points" << std::endl;
    if (operation.check) {
      // The check's run was among the stops: before its start, while it ran, after its end.
      for (const std::string step : {program().IsWindows() ? "CreateProcess" : "posix_spawn",
                                     "waiting for the command", "acting on the command's end"}) {
        EXPECT_TRUE(points.steps.count(step)) << operation.name << ": no stop before " << step;
      }
    }
    if (program().IsWindows() || !FindOnPath("strace") || !operation.outsideView) return;
    std::string calls;
    for (const std::string& syscall : kChangingCalls) {
      const Tally tally = RunMatrix(operation, syscall);
      if (tally.stops > 0) calls += (calls.empty() ? "" : ", ") + syscall + " " + tally.Text();
    }
    std::cout << "[ crash    ] " << program().Name() << ", " << operation.name
              << ", killed by strace at the calls of " << calls << std::endl;
  }

 private:
  std::optional<int> handOffStop_;

  static std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
    return text;
  }

  // The step after "before " in the crash build's report of its stop.
  static std::string StopStep(const std::string& err) {
    const std::string name = StopName({}, err);
    const auto before = name.find(" before ");
    return before == std::string::npos ? name : name.substr(before + 8);
  }

  static std::string StopName(const Stop& stop, const std::string& err) {
    if (!stop.syscall.empty())
      return "killed at " + stop.syscall + " call " + std::to_string(stop.n);
    const auto at = err.find("parcelgate_crash: ");
    const std::string line = at == std::string::npos
                                 ? "stop " + std::to_string(stop.n)
                                 : err.substr(at + 18, err.find('\n', at) - at - 18);
    return line;
  }

  // The stop point of kFinishedAtCreation at which its record is saved but it is not handed off
  // yet; 0 when no stop leaves it so.
  int FindHandOffStop() {
    for (int n = 1; n <= kMaxStops; ++n) {
      const TempDir root;
      CrashRun run(program(), root.path(), "", std::nullopt);
      // An upload before it, as in the sweep's preparation: the uploads folder is there already.
      run.Create("an earlier upload", Pattern(100, 12), Expect::Gone, 0);
      run.ExpectNew("the upload", "", Expect::Kept);
      const Result result = run.Send(kFinishedAtCreation, {n, ""});
      if (result.status != kStopStatus) return 0;
      // Read from the record, since a HEAD would finish the hand-off.
      for (const std::string& id : run.Unknown()) {
        if (run.RecordSaysFinishedNotHandedOff(id, 0)) return n;
      }
    }
    return 0;
  }
};

TEST_P(ResumableCrash, ACreationWithTheWholeUpload) { RunAll(kCreation); }

TEST_P(ResumableCrash, APatchThatCommitsOnTheWayAndCompletes) { RunAll(kCommitOnTheWay); }

TEST_P(ResumableCrash, AChecksumRollback) { RunAll(kChecksumRollback); }

TEST_P(ResumableCrash, AChunkedPatchPastMaxFileBytes) { RunAll(kTooLongChunkedPatch); }

TEST_P(ResumableCrash, ADelete) { RunAll(kDelete); }

TEST_P(ResumableCrash, AConcatenation) { RunAll(kConcatenation); }

TEST_P(ResumableCrash, TheSweep) { RunAll(kSweep); }

TEST_P(ResumableCrash, AHandOffWhoseCheckKeeps) { RunAll(kCheckKeeps); }

TEST_P(ResumableCrash, AHandOffWhoseCheckRefuses) { RunAll(kCheckRefuses); }

PARCELGATE_FOR_EVERY_BUILD(ResumableCrash);

// The program as deployed holds no stop point: the variable that would set one is not in it.
TEST(CrashBuild, OnlyTheCrashBuildReadsTheStopVariable) {
  EXPECT_EQ(ReadFile(PARCELGATE_EXE).find("PARCELGATE_CRASH_AT"), std::string::npos);
  EXPECT_NE(ReadFile(PARCELGATE_CRASH_EXE).find("PARCELGATE_CRASH_AT"), std::string::npos);
}

}  // namespace
}  // namespace harness
