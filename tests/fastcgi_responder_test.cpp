// The program as a FastCGI responder: the protocol as a web server meets it, and a long run of
// mixed requests through one process, after which nothing of one request has reached another.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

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
    const int listener = ListenAbstract(name_);
    std::string errPath = (root_.path() / "stderr").string();
    err_ = open(errPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    pid_ = SpawnResponder(site_.File("upload.cgi").string(), site_.dir.string(),
                          {"TMPDIR=" + site_.temp.string()}, listener, err_);
    close(listener);
  }

  void TearDown() override {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(err_);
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

// Ten thousand requests of every kind through one process: forms, uploads, refusals, error
// pages, unhandled methods, resumable uploads and their refusals, on kept connections and new
// ones. Every answer is the one its kind gives the first time, and the process holds as many
// descriptors and as much memory at the end as after the first thousand.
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
