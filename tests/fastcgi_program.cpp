// The native build as a FastCGI responder: started with a listening socket as its standard input,
// as a process manager starts it, and sent each request over a connection of its own. A process
// answers one request at a time and is kept for the next request of its site, so that every case
// that runs a site more than once runs it through one process; a request that comes while each
// process of the site is busy gets a process of its own, as a manager's pool would give it. A
// run of the crash build (PARCELGATE_CRASH_AT) gets a fresh process, since its count of stop
// points is the process's. A command line is no FastCGI request: it runs the CGI program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "tests/fastcgi_client.h"
#include "tests/harness.h"

namespace harness {
namespace {

struct Responder {
  pid_t pid = -1;
  std::string name;  // of the abstract socket it listens on
  int err = -1;      // its own standard error, a file
  std::size_t errRead = 0;
};

void Stop(Responder& responder) {
  kill(responder.pid, SIGTERM);
  waitpid(responder.pid, nullptr, 0);
  close(responder.err);
}

// What the process itself wrote to standard error since the last look (a crash build's stop).
std::string NewErrorOutput(Responder& responder) {
  std::string text;
  char block[4096];
  for (ssize_t n; (n = pread(responder.err, block, sizeof block,
                             static_cast<off_t>(responder.errRead))) > 0;) {
    text.append(block, static_cast<std::size_t>(n));
    responder.errRead += static_cast<std::size_t>(n);
  }
  return text;
}

Responder Start(const Site& site, const std::vector<std::string>& processEnv) {
  Responder responder;
  const int listener = ListenAbstract(responder.name);
  std::string errPath = (fs::temp_directory_path() / "parcelgate-stderr-XXXXXX").string();
  responder.err = mkostemp(errPath.data(), O_CLOEXEC);
  unlink(errPath.c_str());
  try {
    responder.pid = SpawnResponder((site.dir / (site.base + site.extension)).string(),
                                   site.dir.string(), processEnv, listener, responder.err);
  } catch (const std::runtime_error&) {
    close(listener);
    close(responder.err);
    throw;
  }
  close(listener);
  return responder;
}

// Writes the request's records, the body in the input's pieces and pauses; cut is set when the
// program closed the connection first.
void Feed(int fd, const std::vector<std::string>& env, const Input& input, bool* cut) {
  auto put = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!put(BeginRecords(1, env, false))) {
    *cut = true;
    return;
  }
  std::string_view rest = input.bytes;
  const std::size_t piece = input.piece ? input.piece : std::max<std::size_t>(rest.size(), 1);
  while (!rest.empty()) {
    const std::string_view chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    if (!put(StdinRecords(1, chunk, false))) {
      *cut = true;
      return;
    }
    if (input.pause.count() > 0 && !rest.empty()) {
      pollfd p{fd, POLLRDHUP, 0};
      if (poll(&p, 1, static_cast<int>(input.pause.count())) != 0) {
        *cut = true;
        return;
      }
    }
  }
  if (!put(StdinRecords(1, {}, true))) *cut = true;
}

class FastCgiBuild : public Program {
 public:
  ~FastCgiBuild() override {
    for (auto& [dir, idle] : idle_) {
      for (Responder& responder : idle) Stop(responder);
    }
  }

  std::string Name() const override { return "fastcgi"; }
  bool IsWindows() const override { return false; }

  using Program::Install;
  Site Install(const fs::path& root, std::string_view base, Executable executable) const override {
    return Native()->Install(root, base, executable);
  }

  Result Run(const Site& site, const std::vector<std::string>& env, const Input& input,
             const std::vector<std::string>& args) const override {
    if (!args.empty()) return Native()->Run(site, env, input, args);
    std::vector<std::string> processEnv;
    for (const std::string& entry : env) {
      if (entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("PARCELGATE_", 0) == 0) {
        processEnv.push_back(entry);
      }
    }
    if (std::none_of(processEnv.begin(), processEnv.end(),
                     [](const std::string& e) { return e.rfind("TMPDIR=", 0) == 0; })) {
      processEnv.push_back("TMPDIR=" + site.temp.string());
    }
    const bool fresh = std::any_of(processEnv.begin(), processEnv.end(), [](const auto& e) {
      return e.rfind("PARCELGATE_CRASH_AT=", 0) == 0;
    });
    const std::string key = site.dir.string() + "\n" + processEnv.front();
    Responder responder = fresh ? Start(site, processEnv) : Take(key, site, processEnv);
    Result result;
    const bool answered = Exchange(responder, env, input, result);
    if (answered && !fresh) {
      Give(key, responder);
    } else {
      if (!answered && !result.timedOut) {
        // Ended on its own: a crash build's stop, a signal.
        result.status = WaitForExit(responder.pid, input.deadline);
        responder.pid = -1;
      }
      if (responder.pid > 0) {
        kill(responder.pid, SIGKILL);
        waitpid(responder.pid, nullptr, 0);
      }
      result.err += NewErrorOutput(responder);
      close(responder.err);
    }
    return result;
  }

  Result RunCommandLine(const Site& site, std::string_view argumentText) const override {
    return Native()->RunCommandLine(site, argumentText);
  }

 private:
  static bool Exchange(Responder& responder, const std::vector<std::string>& env,
                       const Input& input, Result& result) {
    const int fd = ConnectAbstract(responder.name);
    if (fd < 0) throw std::runtime_error("no FastCGI responder listens on " + responder.name);
    std::thread feeder(Feed, fd, std::cref(env), std::cref(input), &result.inputCut);
    Answer answer;
    const auto deadline = std::chrono::steady_clock::now() + input.deadline;
    const bool ended = ReadAnswer(fd, 1, answer, deadline);
    result.timedOut = !ended && std::chrono::steady_clock::now() >= deadline;
    if (result.timedOut) result.status = -1;
    if (ended) {
      // The program closes the connection once the request has ended, having read all it reads.
      Answer rest;
      ReadAnswer(fd, 1, rest, deadline);
      result.status = static_cast<int>(*answer.appStatus);
    }
    shutdown(fd, SHUT_RDWR);
    feeder.join();
    close(fd);
    result.out = std::move(answer.out);
    result.err = std::move(answer.err) + NewErrorOutput(responder);
    return ended;
  }

  Responder Take(const std::string& key, const Site& site,
                 const std::vector<std::string>& processEnv) const {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      auto& idle = idle_[key];
      if (!idle.empty()) {
        Responder responder = idle.back();
        idle.pop_back();
        return responder;
      }
    }
    return Start(site, processEnv);
  }

  void Give(const std::string& key, const Responder& responder) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    idle_[key].push_back(responder);
  }

  mutable std::mutex mutex_;
  mutable std::map<std::string, std::vector<Responder>> idle_;
};

}  // namespace

std::shared_ptr<Program> FastCgiProgram() {
  static auto program = std::make_shared<FastCgiBuild>();
  return program;
}

}  // namespace harness
