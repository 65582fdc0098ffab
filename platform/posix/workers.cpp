// The FastCGI responder's own workers: forked copies of the manager on its listening socket,
// which report over a pipe whether they hold a connection, and are reaped by the manager.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>

#include "platform/posix/internal.h"

namespace platform {

volatile sig_atomic_t retireRequested = 0;

namespace {
// The manager reads the reports at reports[0]; every worker writes to reports[1]. -1 outside a
// pool.
int reports[2] = {-1, -1};
pid_t manager = 0;

// One report: written whole in one write, well under PIPE_BUF, so that reports never mix.
struct Report {
  pid_t worker;
  int busy;
};

void OnRetire(int) { retireRequested = 1; }
void OnChildEnd(int) {}

void Catch(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void BlockRetire() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The worker's side, right after the fork: nothing of the manager's termination, the retire
// request taken only while idle, and an end with the manager (Linux; elsewhere the worker goes
// on until it is sent SIGTERM).
void BecomeWorker() {
  close(reports[0]);
  reports[0] = -1;
  ForgetHeldTermination();
  ::signal(SIGCHLD, SIG_DFL);
  BlockRetire();
  Catch(SIGUSR1, OnRetire);
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != manager) _exit(0);
#endif
}

std::vector<WorkerNews> ReadReports() {
  std::vector<WorkerNews> news;
  Report report{};
  while (read(reports[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
    news.push_back({static_cast<unsigned long>(report.worker),
                    report.busy ? WorkerNews::Kind::Busy : WorkerNews::Kind::Idle});
  }
  return news;
}
}  // namespace

sigset_t IdleWaitMask() {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  sigdelset(&mask, SIGUSR1);
  return mask;
}

bool CanStartWorkers() { return true; }

void PrepareManager(Handle listener) {
  const int fd = static_cast<int>(listener);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 || pipe2(reports, O_CLOEXEC) != 0) {
    throw ErrnoFailure(errno);
  }
  fcntl(reports[0], F_SETFL, O_NONBLOCK);
  manager = getpid();
  Catch(SIGCHLD, OnChildEnd);
  HoldTermination();
}

unsigned long StartWorker(const std::function<int()>& work) {
  const pid_t child = fork();
  if (child < 0) throw ErrnoFailure(errno);
  if (child == 0) {
    BecomeWorker();
    _exit(work());
  }
  return static_cast<unsigned long>(child);
}

void ReportToManager(bool busy) {
  if (reports[1] < 0) return;
  const Report report{getpid(), busy ? 1 : 0};
  // A manager gone, or a pipe full for a moment, loses a report: the manager counts the worker
  // again from its next one.
  while (write(reports[1], &report, sizeof report) < 0 && errno == EINTR) {
  }
}

std::vector<WorkerNews> AwaitWorkers(std::chrono::milliseconds timeout) {
  if (!TerminationRequested()) {
    pollfd p{reports[0], POLLIN, 0};
    poll(&p, 1, static_cast<int>(timeout.count()));
  }
  std::vector<WorkerNews> news = ReadReports();
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
    news.push_back({static_cast<unsigned long>(ended), WorkerNews::Kind::Ended});
  }
  return news;
}

void RetireWorker(unsigned long worker) { kill(static_cast<pid_t>(worker), SIGUSR1); }

void EndWorkers(const std::vector<unsigned long>& workers) {
  for (unsigned long worker : workers) kill(static_cast<pid_t>(worker), SIGTERM);
  int status = 0;
  for (unsigned long worker : workers) {
    while (waitpid(static_cast<pid_t>(worker), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace platform
