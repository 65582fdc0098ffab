// The program as a FastCGI responder: the protocol as a web server meets it, and a long run of
// mixed requests through one process, after which nothing of one request has reached another.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "cgi/fastcgi/records.h"
#include "tests/fastcgi_client.h"
#include "tests/harness.h"
#include "tests/resumable_client.h"

namespace harness {
namespace {

using namespace std::chrono_literals;

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The native program started as a responder on a socket of its own, in a site of its own.
class Responder : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = Native()->Install(root_.path(), "upload");
    Start();
  }

  void TearDown() override {
    Stop();
    close(err_);
  }

  // The process as its manager starts it, with args after its name.
  void Start(const std::vector<std::string>& args = {}) {
    const int listener = ListenAbstract(name_);
    const std::string errPath = (root_.path() / "stderr").string();
    if (err_ < 0) err_ = open(errPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::vector<std::string> env = extraEnv_;
    env.push_back("TMPDIR=" + site_.temp.string());
    pid_ = SpawnResponder(site_.File("upload.cgi").string(), site_.dir.string(), env, listener,
                          err_, args);
    close(listener);
  }

  void Stop() {
    if (pid_ >= 0) EndWithSigterm();
  }

  // How the process ended once sent SIGTERM: 128 + SIGTERM when it ended at once, -1 when it was
  // still there after 30 s (and was killed, so that a process that ignores it holds up no case).
  int EndWithSigterm() {
    kill(pid_, SIGTERM);
    const int status = WaitForExit(pid_, 30s);
    pid_ = -1;
    return status;
  }

  // What the process wrote to its own standard error.
  std::string ErrText() const { return ReadFile(root_.path() / "stderr"); }

  // Waits, at most 30 s, until the process's standard error holds text from its byte from on;
  // false when it ended first or the time passed.
  bool WaitForErrText(std::string_view text, std::size_t from = 0) const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (ErrText().find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end || waitpid(pid_, nullptr, WNOHANG) != 0) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // A form upload of one small file on a new connection, records sent between the first 40 bytes
  // of its body and the rest; its answer (empty when none came within 30 s).
  Answer UploadWithRecordInItsBody(const std::string& records) {
    const std::string boundary = "AaB03x";
    const std::string body = MultipartBody(boundary, {{"filename", "hello", "a.txt", true, ""}});
    const int fd = Connect();
    SendAll(fd, BeginRecords(1, MultipartEnv(boundary, body.size()), false) +
                    StdinRecords(1, body.substr(0, 40), false) + records +
                    StdinRecords(1, body.substr(40), true));
    Answer answer;
    EXPECT_TRUE(ReadAnswer(fd, 1, answer, std::chrono::steady_clock::now() + 30s));
    close(fd);
    return answer;
  }

  int Connect() {
    const int fd = ConnectAbstract(name_);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // One request on fd: its answer, END_REQUEST included.
  Answer Ask(int fd, const std::vector<std::string>& env, std::string_view body, bool keep,
             std::uint16_t id = 1) {
    SendAll(fd, BeginRecords(id, env, keep) + StdinRecords(id, body, true));
    Answer answer;
    EXPECT_TRUE(ReadAnswer(fd, id, answer, std::chrono::steady_clock::now() + 30s));
    return answer;
  }

  std::size_t OpenDescriptors() const {
    return static_cast<std::size_t>(std::distance(
        fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"), fs::directory_iterator{}));
  }

  // The resident set in KiB, from /proc.
  long ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  TempDir root_;
  Site site_;
  std::vector<std::string> extraEnv_;  // for the process's environment, before TMPDIR
  std::string name_;
  int err_ = -1;
  pid_t pid_ = -1;
};

const std::vector<std::string> kGet = {"REQUEST_METHOD=GET"};

TEST_F(Responder, ManagementRecordsRolesAndASecondRequestAreAnsweredAsTheProtocolAsks) {
  const int fd = Connect();
  std::string records;
  std::string values;
  for (const char* name : {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS", "OTHER"}) {
    fastcgi::AppendPair(values, name, "");
  }
  fastcgi::AppendRecord(records, fastcgi::kGetValues, 0, values);
  fastcgi::AppendRecord(records, 42, 0, {});
  std::string filter(8, '\0');
  filter[1] = 3;  // the filter role
  fastcgi::AppendRecord(records, fastcgi::kBeginRequest, 7, filter);
  // Request 1 begins; request 2 comes while it is answered and is refused.
  records += BeginRecords(1, kGet, true) + BeginRecords(2, kGet, true);
  records += StdinRecords(1, {}, true);
  SendAll(fd, records);
  Answer answer;
  ASSERT_TRUE(ReadAnswer(fd, 1, answer, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(answer.out, FormResponse());
  EXPECT_EQ(answer.appStatus, 0u);

  std::string expected;
  std::string result;
  fastcgi::AppendPair(result, "FCGI_MAX_CONNS", "1");
  fastcgi::AppendPair(result, "FCGI_MAX_REQS", "1");
  fastcgi::AppendPair(result, "FCGI_MPXS_CONNS", "0");
  fastcgi::AppendRecord(expected, fastcgi::kGetValuesResult, 0, result);
  std::string unknown(8, '\0');
  unknown[0] = 42;
  std::vector<std::string> others{expected, {}, {}};
  fastcgi::AppendRecord(others[1], fastcgi::kUnknownType, 0, unknown);
  fastcgi::AppendRecord(others[2], fastcgi::kEndRequest, 7,
                        fastcgi::EndRequestBody(0, fastcgi::kUnknownRole));
  EXPECT_EQ(answer.other, others);
  // The connection was kept: the next request is answered on it, after the refusal of request 2,
  // which came while the body of request 1 was read to its end.
  const Answer next = Ask(fd, kGet, {}, false);
  EXPECT_EQ(next.out, FormResponse());
  std::string refused;
  fastcgi::AppendRecord(refused, fastcgi::kEndRequest, 2,
                        fastcgi::EndRequestBody(0, fastcgi::kCantMpxConn));
  EXPECT_EQ(next.other, std::vector<std::string>{refused});
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0) << "closed once a request without FCGI_KEEP_CONN ended";
  close(fd);
}

TEST_F(Responder, AnAbortedBodyEndsTheRequestAndABrokenRecordEndsOnlyItsConnection) {
  const std::string boundary = "AaB03x";
  const std::string body = MultipartBody(boundary, {{"filename", "hello", "a.txt", true, ""}});
  int fd = Connect();
  std::string records = BeginRecords(1, MultipartEnv(boundary, body.size()), true);
  records += StdinRecords(1, body.substr(0, 40), false);
  fastcgi::AppendRecord(records, fastcgi::kAbortRequest, 1, {});
  SendAll(fd, records);
  Answer answer;
  ASSERT_TRUE(ReadAnswer(fd, 1, answer, std::chrono::steady_clock::now() + 30s));
  EXPECT_NE(answer.out.find("Error"), std::string::npos) << answer.out;
  // The log line tells the client's abort, not a fault of the body.
  EXPECT_EQ(
      WithoutDuration(answer.err).rfind("time=T outcome=aborted method=POST addr=\"\" ms=N", 0), 0u)
      << answer.err;
  EXPECT_TRUE(TempLeftovers(site_).empty());
  EXPECT_TRUE(KeptCopies(site_).empty());
  EXPECT_EQ(Ask(fd, kGet, {}, true).out, FormResponse());

  SendAll(fd, std::string("\x02\x01\x00\x01\x00\x00\x00\x00", 8));  // version 2
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0);
  close(fd);
  fd = Connect();
  EXPECT_EQ(Ask(fd, kGet, {}, false).out, FormResponse());
  close(fd);
}

const std::string kUnhandled = std::string(kHeader) + "Unhandled method\r\n";
const std::vector<std::string> kPut = {"REQUEST_METHOD=PUT"};

// The records of a connection as the answers they make: "id: STDOUT | STDERR | appStatus" for
// each END_REQUEST, "type T of id I: content" for any other record.
std::vector<std::string> Answers(const std::vector<Record>& records) {
  std::vector<std::string> answers;
  std::map<std::uint16_t, std::pair<std::string, std::string>> open;
  for (const Record& r : records) {
    if (r.type == fastcgi::kStdout) {
      open[r.id].first += r.content;
    } else if (r.type == fastcgi::kStderr) {
      open[r.id].second += r.content;
    } else if (r.type == fastcgi::kEndRequest) {
      const auto status = static_cast<unsigned char>(r.content[3]);
      answers.push_back(std::to_string(r.id) + ": " + open[r.id].first + " | " + open[r.id].second +
                        " | " + std::to_string(status));
      open.erase(r.id);
    } else {
      answers.push_back("type " + std::to_string(r.type) + " of id " + std::to_string(r.id) + ": " +
                        r.content);
    }
  }
  return answers;
}

std::string Answered(std::string_view out) { return "1: " + std::string(out) + " |  | 0"; }

std::string ManagementRecord(std::uint8_t type, std::string_view content) {
  std::string record;
  fastcgi::AppendRecord(record, type, 0, content);
  return record;
}

// A record header of version 2, which no later byte of the connection can be read after.
const std::string kVersionTwo("\x02\x05\x00\x01\x00\x04\x00\x00", 8);
// A GET_VALUES record whose one pair claims a 5-byte name and holds 2 bytes.
const std::string kBrokenGetValues = ManagementRecord(fastcgi::kGetValues,
                                                      "\x05\x00"
                                                      "ab");

// A request that has sent END_REQUEST sends nothing more, whatever comes while its body drains:
// a management record that cannot be answered is answered as well as it can be and the next
// request follows; a record that puts the connection out of step closes it.
TEST_F(Responder, ARequestEndsWithOneEndRequestWhateverComesWhileItsBodyDrains) {
  struct Case {
    std::string label;
    std::string whileDraining;
    std::vector<std::string> answers;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {"a GET_VALUES that cannot be decoded",
       kBrokenGetValues,
       {Answered(kUnhandled), "type 10 of id 0: ", Answered(FormResponse())},
       ""},
      {"a record of version 2",
       kVersionTwo + "more",
       {Answered(kUnhandled)},
       "FastCGI connection closed: Invalid procedure call or argument (FastCGI: a record of "
       "version 2)\n"},
  };
  for (const Case& c : cases) {
    const std::size_t errBefore = ErrText().size();
    const int fd = Connect();
    SendAll(fd, BeginRecords(1, kPut, true) + StdinRecords(1, "abc", false) + c.whileDraining +
                    StdinRecords(1, {}, true) + BeginRecords(1, kGet, false) +
                    StdinRecords(1, {}, true));
    std::vector<Record> records;
    EXPECT_TRUE(ReadToEnd(fd, records, std::chrono::steady_clock::now() + 30s)) << c.label;
    close(fd);
    EXPECT_EQ(Answers(records), c.answers) << c.label;
    EXPECT_EQ(ErrText().substr(errBefore), c.complaint.empty() ? "" : "Parcelgate: " + c.complaint)
        << c.label;
  }
}

// A management record never ends a request: a GET_VALUES whose every name is asked thousands of
// times is answered with each known name once, between requests and in the middle of a body.
TEST_F(Responder, AGetValuesOfThousandsOfNamesIsAnsweredWithEachNameOnce) {
  std::string names;
  for (int i = 0; i < 4095; ++i) fastcgi::AppendPair(names, "FCGI_MAX_CONNS", "");
  ASSERT_LE(names.size(), fastcgi::kMaxContent);
  std::string result;
  fastcgi::AppendPair(result, "FCGI_MAX_CONNS", "1");
  const std::vector<std::string> answered = {ManagementRecord(fastcgi::kGetValuesResult, result)};
  const std::string values = ManagementRecord(fastcgi::kGetValues, names);

  int fd = Connect();
  SendAll(fd, values + BeginRecords(1, kGet, false) + StdinRecords(1, {}, true));
  Answer answer;
  ASSERT_TRUE(ReadAnswer(fd, 1, answer, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(answer.out, FormResponse());
  EXPECT_EQ(answer.other, answered);
  close(fd);

  answer = UploadWithRecordInItsBody(values);
  EXPECT_EQ(answer.out, SuccessResponse());
  EXPECT_EQ(answer.other, answered);
  EXPECT_EQ(KeptCopies(site_).size(), 1u);
}

// A record of a type that FastCGI does not define is passed over, in either stream: its length
// keeps the connection in step.
TEST_F(Responder, ARecordOfAnUnknownTypeIsPassedOver) {
  std::string unknown;
  fastcgi::AppendRecord(unknown, 42, 1, "xyz");
  const std::string get = BeginRecords(1, kGet, false);
  const std::size_t afterBegin = fastcgi::kHeaderSize + 8;
  int fd = Connect();
  SendAll(fd,
          get.substr(0, afterBegin) + unknown + get.substr(afterBegin) + StdinRecords(1, {}, true));
  Answer answer;
  EXPECT_TRUE(ReadAnswer(fd, 1, answer, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(answer.out, FormResponse()) << "before PARAMS ended";
  close(fd);

  EXPECT_EQ(UploadWithRecordInItsBody(unknown).out, SuccessResponse()) << "in the body";
}

// Once a request has sent END_REQUEST, the web server may begin the next one on the connection,
// with the same id, without sending the rest of the body: the drain ends there and the new
// request is answered.
TEST_F(Responder, ABeginRequestAfterTheAnswerEndsTheDrain) {
  WriteFile(site_.File("upload.ini"), "[limits]\nMaxRequestBytes = 1K\n");
  const int fd = Connect();
  SendAll(fd, BeginRecords(1, MultipartEnv("AaB03x", 4096), true) +
                  StdinRecords(1, std::string(1000, 'x'), false));
  Answer refused;
  ASSERT_TRUE(ReadAnswer(fd, 1, refused, std::chrono::steady_clock::now() + 30s));
  ASSERT_EQ(refused.out.rfind("Status: 413", 0), 0u) << refused.out;
  SendAll(fd, BeginRecords(1, kGet, false) + StdinRecords(1, {}, true));
  Answer next;
  EXPECT_TRUE(ReadAnswer(fd, 1, next, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(next.out, FormResponse());
  close(fd);
}

// A request without REQUEST_METHOD is no command line: the responder's own arguments (here a
// file) are not handed off, and it starts no process.
TEST_F(Responder, ARequestWithoutAMethodGetsTheAnswerOfAnUnhandledMethod) {
  WriteFile(site_.File("upload.vbs"), "#!/bin/sh\nexit 0\n");
  fs::permissions(site_.File("upload.vbs"), fs::perms::owner_all);
  WriteFile(root_.path() / "report.txt", "a report\n");
  Stop();
  Start({(root_.path() / "report.txt").string()});
  const int fd = Connect();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ask(fd, {}, {}, i < 4).out, kUnhandled) << i;
  close(fd);
  EXPECT_TRUE(KeptCopies(site_).empty());
  const std::string children =
      ReadFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  EXPECT_EQ(children, "");
}

// SIGTERM ends an idle process at once, however long its kept connection has waited: the bound
// on a stalled connection is for a request under way.
TEST_F(Responder, SigtermEndsAnIdleProcessAtOnce) {
  WriteFile(site_.File("upload.ini"), "[fastcgi]\nTimeout = 1\n");
  const int fd = Connect();
  EXPECT_EQ(Ask(fd, kGet, {}, true).out, FormResponse());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Ask(fd, kGet, {}, true).out, FormResponse()) << "the idle connection was kept";
  EXPECT_EQ(EndWithSigterm(), 128 + SIGTERM);
  close(fd);
}

// Each way a peer can stall a request holds the process for [fastcgi] Timeout, then the
// connection is closed with a line on standard error and the next connection is answered.
TEST_F(Responder, AStalledConnectionIsClosedOnceTheTimeoutPasses) {
  WriteFile(site_.File("upload.ini"), "[fastcgi]\nTimeout = 1\n");
  const std::string boundary = "AaB03x";
  const std::string body = MultipartBody(boundary, {{"filename", "hello", "a.txt", true, ""}});
  std::string halfParams = BeginRecords(1, kGet, true).substr(0, fastcgi::kHeaderSize + 8);
  halfParams += std::string("\x01\x04\x00\x01\x00\x64\x04\x00", 8) + std::string(20, 'x');
  struct Case {
    std::string label;
    std::string records;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"half a header", std::string("\x01\x01\x00", 3), "reading"},
      {"BEGIN_REQUEST and half a PARAMS record", halfParams, "reading"},
      {"PARAMS ended and no STDIN", BeginRecords(1, MultipartEnv(boundary, body.size()), true),
       "reading"},
      {"a body half sent",
       BeginRecords(1, MultipartEnv(boundary, body.size()), true) +
           StdinRecords(1, body.substr(0, body.size() / 2), false),
       "reading"},
      {"a page of 20 MiB that the peer never reads", BeginRecords(1, kGet, true), "writing"},
  };
  WriteFile(site_.File("upload.htm"), std::string(20 << 20, 'p'));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::size_t errBefore = ErrText().size();
    const int stalled = Connect();
    SendAll(stalled, c.records);
    ASSERT_TRUE(WaitForErrText("Parcelgate: FastCGI connection closed", errBefore)) << c.label;
    EXPECT_NE(ErrText().find("nothing for 1 s while " + c.reason, errBefore), std::string::npos)
        << c.label << ": " << ErrText().substr(errBefore);
    const int next = Connect();
    EXPECT_EQ(Ask(next, kPut, {}, false).out, kUnhandled) << c.label;
    close(next);
    close(stalled);
    const std::string lines = ErrText().substr(errBefore);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << c.label << ": " << lines;
  }
}

// The process manager's listener meets a full descriptor table: the process waits for room and
// then answers the connection that came meanwhile.
TEST_F(Responder, AFullDescriptorTableIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (its look at memory opens a pipe), so a
  // full table fails the sanitized program before the program meets it.
  GTEST_SKIP() << "not in the sanitized build";
#endif
  // A first answer shows the process started (its libraries loaded) and back at its listener.
  int fd = Connect();
  ASSERT_EQ(Ask(fd, kGet, {}, false).out, FormResponse());
  close(fd);
  rlimit before{};
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit full = before;
  full.rlim_cur = 3;  // its listener, standard output and standard error
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &full, nullptr), 0);
  // An accept that was already waiting holds its descriptor from before the limit (Linux takes it
  // before it waits): the connection it takes may get an error page, as the request cannot open
  // its files; the accept after it meets the full table.
  fd = Connect();
  SendAll(fd, BeginRecords(1, kGet, false) + StdinRecords(1, {}, true));
  ASSERT_TRUE(WaitForErrText("Parcelgate: FastCGI accept failed, retried every second: "))
      << ErrText();
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &before, nullptr), 0);
  Answer waited;
  EXPECT_TRUE(ReadAnswer(fd, 1, waited, std::chrono::steady_clock::now() + 30s));
  close(fd);
  // Room made, the next connection is served.
  fd = Connect();
  EXPECT_EQ(Ask(fd, kGet, {}, false).out, FormResponse());
  close(fd);
}

// The open upload files of the process: links in /proc into the uploads folder.
bool HoldsAnUploadFile(pid_t pid, const fs::path& folder) {
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(fd.path(), error);
    if (!error && target.string().rfind(folder.string() + "/", 0) == 0) return true;
  }
  return false;
}

class ResumableResponder : public Responder {
 protected:
  void SetUp() override {
    Responder::SetUp();
    WriteFile(site_.File("upload.ini"), "[resumable]\nEnabled = yes\n");
  }

  // A new upload of 100 bytes, and the records that begin a PATCH of all of them.
  std::string BeginPatch(int fd) {
    const Answer created = Ask(fd, TusEnv({"POST", "", {"HTTP_UPLOAD_LENGTH=100"}, ""}), {}, true);
    const std::string id = CreatedId(created.out);
    return BeginRecords(
        1, TusEnv({"PATCH", '/' + id, {"HTTP_UPLOAD_OFFSET=0", "CONTENT_LENGTH=100"}, ""}), true);
  }
};

// SIGTERM during a PATCH: the bytes that arrived are kept, the answer is sent whole, and then the
// process ends.
TEST_F(ResumableResponder, SigtermDuringAPatchEndsTheProcessOnceThePatchIsAnswered) {
  const int fd = Connect();
  SendAll(fd, BeginPatch(fd) + StdinRecords(1, std::string(10, 'x'), false));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!HoldsAnUploadFile(pid_, site_.dir / "upload") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  kill(pid_, SIGTERM);
  Answer answer;
  EXPECT_TRUE(ReadAnswer(fd, 1, answer, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(HeaderOf(answer.out, "Upload-Offset"), "10") << answer.out;
  EXPECT_EQ(answer.out.rfind("Status: 204", 0), 0u) << answer.out;
  EXPECT_EQ(WaitForExit(pid_, 30s), 128 + SIGTERM);
  pid_ = -1;
  close(fd);
}

// A record that breaks the protocol in the middle of a PATCH cuts its body there: what arrived is
// kept and answered, the connection is closed, and nothing of the request is left held: the next
// connection is answered and SIGTERM then ends the process at once.
TEST_F(ResumableResponder, AProtocolFailureInAPatchLeavesNothingHeld) {
  int fd = Connect();
  SendAll(fd, BeginPatch(fd) + StdinRecords(1, std::string(10, 'x'), false) + kVersionTwo +
                  std::string(64, '\x02'));
  std::vector<Record> records;
  EXPECT_TRUE(ReadToEnd(fd, records, std::chrono::steady_clock::now() + 30s));
  close(fd);
  const std::vector<std::string> answers = Answers(records);
  ASSERT_EQ(answers.size(), 1u) << ::testing::PrintToString(answers);
  EXPECT_EQ(HeaderOf(answers[0], "Upload-Offset"), "10") << answers[0];
  fd = Connect();
  EXPECT_EQ(Ask(fd, kGet, {}, true).out, FormResponse());
  EXPECT_EQ(EndWithSigterm(), 128 + SIGTERM);
  close(fd);
}

// Ten thousand requests of every kind through one process: forms, uploads, refusals, error
// pages, unhandled methods, resumable uploads and their refusals, on kept connections and new
// ones. Every answer is the one its kind gives the first time, and the process holds as many
// descriptors and as much memory at the end as after the first thousand.
// The responder as the manager of up to three workers of its own (PARCELGATE_RESPONDERS).
class ManagedResponder : public ResumableResponder {
 protected:
  void SetUp() override {
    extraEnv_ = {"PARCELGATE_RESPONDERS=3"};
    ResumableResponder::SetUp();
  }

  std::vector<pid_t> Workers() const {
    std::vector<pid_t> workers;
    std::istringstream children(
        ReadFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
    for (pid_t worker = 0; children >> worker;) workers.push_back(worker);
    return workers;
  }

  // Waits, at most 30 s, until the manager has count workers.
  bool WaitForWorkers(std::size_t count) const {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (Workers().size() != count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// A worker more whenever none is idle, up to the bound: a connection past it waits in the queue
// and is answered once a worker is free; idle workers are retired down to one after 10 s.
TEST_F(ManagedResponder, WorkersFollowDemandUpToTheBoundAndIdleOnesRetire) {
  ASSERT_TRUE(WaitForWorkers(1));
  std::vector<int> held;
  for (std::size_t i = 1; i <= 3; ++i) {
    held.push_back(Connect());
    EXPECT_EQ(Ask(held.back(), kGet, {}, true).out, FormResponse()) << i;
    EXPECT_TRUE(WaitForWorkers(std::min<std::size_t>(i + 1, 3))) << i;
  }
  const int waiting = Connect();
  SendAll(waiting, BeginRecords(1, kGet, false) + StdinRecords(1, {}, true));
  Answer answer;
  EXPECT_FALSE(ReadAnswer(waiting, 1, answer, std::chrono::steady_clock::now() + 500ms));
  close(held[0]);
  EXPECT_TRUE(ReadAnswer(waiting, 1, answer, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(answer.out, FormResponse());
  close(waiting);
  for (std::size_t i = 1; i < held.size(); ++i) close(held[i]);
  std::this_thread::sleep_for(10s);
  EXPECT_TRUE(WaitForWorkers(1)) << Workers().size() << " workers";
  // The one kept answers, and then holds what its manager holds but the end that reads the
  // reports.
  const int fd = Connect();
  EXPECT_EQ(Ask(fd, kGet, {}, false).out, FormResponse());
  close(fd);
  std::this_thread::sleep_for(100ms);
  const auto descriptors = [](pid_t pid) {
    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      seen.insert(entry.path().filename().string() + " " + fs::read_symlink(entry.path()).string());
    }
    return seen;
  };
  const std::set<std::string> manager = descriptors(pid_);
  const std::set<std::string> worker = descriptors(Workers().at(0));
  std::vector<std::string> notInWorker;
  std::set_difference(manager.begin(), manager.end(), worker.begin(), worker.end(),
                      std::back_inserter(notInWorker));
  EXPECT_TRUE(std::includes(manager.begin(), manager.end(), worker.begin(), worker.end()));
  ASSERT_EQ(notInWorker.size(), 1u);
  EXPECT_NE(notInWorker[0].find(" pipe:"), std::string::npos) << notInWorker[0];
}

// SIGTERM to the manager ends an idle worker at once and lets a worker in a PATCH answer with
// what arrived; the manager ends once both have, and leaves no process behind.
TEST_F(ManagedResponder, SigtermEndsIdleWorkersAtOnceAndABusyOneAnswersFirst) {
  const int fd = Connect();
  SendAll(fd, BeginPatch(fd) + StdinRecords(1, std::string(10, 'x'), false));
  ASSERT_TRUE(WaitForWorkers(2));
  const std::vector<pid_t> workers = Workers();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::none_of(workers.begin(), workers.end(),
                      [&](pid_t w) { return HoldsAnUploadFile(w, site_.dir / "upload"); }) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  kill(pid_, SIGTERM);
  Answer answer;
  EXPECT_TRUE(ReadAnswer(fd, 1, answer, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(HeaderOf(answer.out, "Upload-Offset"), "10") << answer.out;
  EXPECT_EQ(answer.out.rfind("Status: 204", 0), 0u) << answer.out;
  EXPECT_EQ(WaitForExit(pid_, 30s), 128 + SIGTERM);
  pid_ = -1;
  for (pid_t worker : workers) EXPECT_NE(kill(worker, 0), 0) << worker;
  close(fd);
}

// A bound that is no number of workers from 1 to 1024 ends the process with 1 and one line.
TEST_F(Responder, AWorkerBoundOutOfRangeEndsTheProcess) {
  Stop();
  for (const std::string value : {"0", "1025", "many", ""}) {
    extraEnv_ = {"PARCELGATE_RESPONDERS=" + value};
    const auto from = ErrText().size();
    Start();
    EXPECT_EQ(WaitForExit(pid_, 30s), 1) << value;
    pid_ = -1;
    EXPECT_EQ(ErrText().substr(from).rfind(
                  "Parcelgate: FastCGI PARCELGATE_RESPONDERS must be a number of workers from 1 "
                  "to 1024: ",
                  0),
              0u)
        << value << ": " << ErrText().substr(from);
  }
}

TEST_F(Responder, TenThousandMixedRequestsLeaveNothingBehind) {
  WriteFile(site_.File("upload.ini"),
            "[limits]\nMaxFileBytes = 1K\n[resumable]\nEnabled = yes\n[log]\nRequests = all\n");
  const std::string boundary = "AaB03x";
  const std::string upload = MultipartBody(boundary, {{"filename", "hello", "a.txt", true, ""}});
  const std::string tooBig =
      MultipartBody(boundary, {{"filename", std::string(4096, 'x'), "b.txt", true, ""}});
  const std::string noFile = MultipartBody(boundary, {{"filename", "", "", true, ""}});
  struct Kind {
    std::string label;
    std::vector<std::string> env;
    std::string body;
  };
  const std::vector<Kind> kinds = {
      {"form", kGet, ""},
      {"upload", MultipartEnv(boundary, upload.size()), upload},
      {"refusal", MultipartEnv(boundary, tooBig.size()), tooBig},
      {"error page", MultipartEnv(boundary, noFile.size()), noFile},
      {"fields",
       {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
        "CONTENT_LENGTH=7"},
       "a=1&b=2"},
      {"unhandled", {"REQUEST_METHOD=PUT"}, ""},
      {"resumable refusal", TusEnv({"HEAD", std::string("/").append(32, 'a'), {}, ""}), ""},
  };
  std::map<std::string, std::string> first;
  std::size_t baseFds = 0;
  long baseKiB = 0;
  int fd = Connect();
  for (int i = 0; i < 10000; ++i) {
    const Kind& kind = kinds[static_cast<std::size_t>(i) % (kinds.size() + 1) % kinds.size()];
    const bool resumable = i % (kinds.size() + 1) == kinds.size();
    // Every 97th request closes its connection; the next one opens another.
    const bool keep = i % 97 != 96;
    std::string answer;
    if (resumable) {
      const Answer created = Ask(fd, TusEnv({"POST", "", {"HTTP_UPLOAD_LENGTH=5"}, ""}), {}, true);
      const std::string id = CreatedId(created.out);
      const Answer patched =
          Ask(fd, TusEnv({"PATCH", '/' + id, {"HTTP_UPLOAD_OFFSET=0"}, "hello"}), "hello", keep);
      answer = Masked(created.out);
      answer += Masked(patched.out);
    } else {
      answer = Ask(fd, kind.env, kind.body, keep).out;
    }
    const std::string label = resumable ? "resumable" : kind.label;
    if (!first.count(label)) first[label] = answer;
    ASSERT_EQ(answer, first[label]) << label << " at request " << i;
    for (const std::string& kept : KeptCopies(site_)) fs::remove(site_.File(kept));
    if (!keep) {
      close(fd);
      fd = Connect();
    }
    if (i == 999) {
      baseFds = OpenDescriptors();
      baseKiB = ResidentKiB();
    }
  }
  EXPECT_EQ(OpenDescriptors(), baseFds);
  const long endKiB = ResidentKiB();
  close(fd);
  // AddressSanitizer holds freed memory back (its quarantine), so that a sanitized program grows
  // without a leak: resident memory is checked in the plain build.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(endKiB, baseKiB + 256)
      << "resident " << baseKiB << " KiB after 1,000, " << endKiB << " KiB after 10,000";
#endif
  EXPECT_TRUE(TempLeftovers(site_).empty());
  std::cout << "descriptors " << baseFds << ", resident " << baseKiB << " KiB after 1,000 and "
            << endKiB << " KiB after 10,000 requests\n";
}

}  // namespace
}  // namespace harness
