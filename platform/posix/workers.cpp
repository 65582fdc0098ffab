// The FastCGI responder's own workers: forked copies of the manager that accept on its listening
// socket (a blocking accept, which the system hands to one waiting worker), each with a slot in
// memory shared with the manager that says whether it holds a connection. A worker wakes the
// manager through a pipe only when it takes the last idle place below the bound, so that a
// request costs the manager nothing while there is room.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <map>

#include "platform/posix/internal.h"

namespace platform {

volatile sig_atomic_t retireRequested = 0;

namespace {
constexpr int kSlots = 1024;
constexpr pid_t kStarting = -1;  // a slot taken for a worker not yet forked

struct Slot {
  std::atomic<pid_t> pid;  // 0: free
  std::atomic<int> busy;
};
struct Shared {
  std::atomic<int> full;  // as many workers as the bound
  Slot slots[kSlots];
};

Shared* shared = nullptr;
int wake[2] = {-1, -1};
int ownSlot = -1;  // in a worker
pid_t manager = 0;

// The manager's own view: each worker's slot, its state at the last wait, and the bound.
std::map<pid_t, int> slotOf;
int lastBusy[kSlots] = {};
int bound = 0;

void OnRetire(int) { retireRequested = 1; }
void OnChildEnd(int) {}

void Catch(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void MaskRetire(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(how, &set, nullptr);
}

bool NoneIdle() {
  for (const Slot& slot : shared->slots) {
    if (slot.pid.load() != 0 && slot.busy.load() == 0) return false;
  }
  return true;
}

// The worker's side, right after the fork: nothing of the manager's termination, the retire
// request taken only while it waits for a connection, and an end with the manager (Linux;
// elsewhere the worker goes on until it is sent SIGTERM).
void BecomeWorker(int slot) {
  close(wake[0]);
  wake[0] = -1;
  ownSlot = slot;
  slotOf.clear();
  ForgetHeldTermination();
  ::signal(SIGCHLD, SIG_DFL);
  MaskRetire(SIG_BLOCK);
  Catch(SIGUSR1, OnRetire);
#ifdef __linux__
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != manager) _exit(0);
#endif
}

int FreeSlot() {
  for (int i = 0; i < kSlots; ++i) {
    if (shared->slots[i].pid.load() == 0) return i;
  }
  throw Failure(failure::kOutOfMemory);
}

void Drain(int fd) {
  char bytes[256];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
}
}  // namespace

RetireWindow::RetireWindow() {
  if (ownSlot >= 0) MaskRetire(SIG_UNBLOCK);
}

RetireWindow::~RetireWindow() {
  if (ownSlot >= 0) MaskRetire(SIG_BLOCK);
}

bool CanStartWorkers() { return true; }

void PrepareManager(int workers) {
  void* memory =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw ErrnoFailure(errno);
  shared = new (memory) Shared{};
  bound = workers;
  manager = getpid();
  Catch(SIGCHLD, OnChildEnd);
  HoldTermination();
}

unsigned long StartWorker(const std::function<int()>& work) {
  const int slot = FreeSlot();
  shared->slots[slot].busy = 0;
  shared->slots[slot].pid = kStarting;
  const pid_t child = fork();
  if (child < 0) {
    shared->slots[slot].pid = 0;
    throw ErrnoFailure(errno);
  }
  if (child == 0) {
    BecomeWorker(slot);
    _exit(work());
  }
  shared->slots[slot].pid = child;
  lastBusy[slot] = 0;
  slotOf[child] = slot;
  shared->full = static_cast<int>(slotOf.size()) >= bound;
  return static_cast<unsigned long>(child);
}

void ReportToManager(bool busy) {
  if (ownSlot < 0) return;
  shared->slots[ownSlot].busy = busy ? 1 : 0;
  // A full pipe already holds a wake; a manager gone reads none.
  if (busy && !shared->full.load() && NoneIdle()) {
    [[maybe_unused]] const ssize_t n = write(wake[1], "w", 1);
  }
}

std::vector<WorkerNews> AwaitWorkers(std::chrono::milliseconds timeout) {
  if (!TerminationRequested()) {
    pollfd p{wake[0], POLLIN, 0};
    poll(&p, 1, static_cast<int>(timeout.count()));
  }
  Drain(wake[0]);
  std::vector<WorkerNews> news;
  for (const auto& [pid, slot] : slotOf) {
    const int busy = shared->slots[slot].busy.load();
    if (busy == lastBusy[slot]) continue;
    lastBusy[slot] = busy;
    news.push_back(
        {static_cast<unsigned long>(pid), busy ? WorkerNews::Kind::Busy : WorkerNews::Kind::Idle});
  }
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
    const auto at = slotOf.find(ended);
    if (at == slotOf.end()) continue;
    shared->slots[at->second].pid = 0;
    slotOf.erase(at);
    news.push_back({static_cast<unsigned long>(ended), WorkerNews::Kind::Ended});
  }
  shared->full = static_cast<int>(slotOf.size()) >= bound;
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
