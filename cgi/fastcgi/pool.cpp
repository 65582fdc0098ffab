/*
 * Keeps a group of worker processes sized to demand. One manager loop owns a Pool, a record of
 * each worker's state that changes only through the news the platform reports and through the
 * manager's own starts and retirements. Each round starts a worker if none is idle, waits for
 * news, applies it and then retires surplus idle workers. The bound comes from the environment,
 * and without one no manager is needed. It all runs in one loop, so the pool holds no lock.
 */
#include "cgi/fastcgi/pool.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/environment.h"
#include "platform/platform.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBoundVariable = "PARCELGATE_RESPONDERS=";
// How long a worker may wait idle, while another one waits too, before it is retired.
constexpr std::chrono::seconds kIdleRetire{10};
// A worker that ended unasked (its listener failed, say) is replaced only after this pause, so
// that a failing start does not spin.
constexpr std::chrono::seconds kRestartPause{1};

void Complain(const std::string& line) {
  platform::Write(platform::StandardError(), "Parcelgate: FastCGI " + line + "\n");
}

class Pool {
 public:
  // Keeps only a reference to work, which must outlive the pool. ManageWorkers sees to that, since
  // it never returns.
  Pool(int bound, const std::function<int()>& work) : bound_(bound), work_(work) {}

  void Grow() {
    if (Clock::now() - lastUnasked_ < kRestartPause) return;
    // Retiring workers still count towards the bound until their end is reported, but not as idle.
    // With a bound of 4, three busy workers and one retiring, nothing starts until the retiring
    // one is gone.
    while (Idle() == 0 && static_cast<int>(workers_.size()) < bound_) {
      try {
        workers_[platform::StartWorker(work_)] = Worker{false, false, Clock::now()};
      } catch (const Failure& failure) {
        Complain("worker not started: " + failure.description() + " (" + failure.detail() + ")");
        lastUnasked_ = Clock::now();
        return;
      }
    }
  }

  void Apply(const std::vector<platform::WorkerNews>& news) {
    for (const auto& item : news) {
      const auto at = workers_.find(item.worker);
      // News of a worker no longer in the map is skipped.
      if (at == workers_.end()) continue;
      if (item.kind == platform::WorkerNews::Kind::Ended) {
        // Only an end that Shrink did not ask for delays the next start. A retired worker may be
        // replaced at once.
        if (!at->second.retiring) lastUnasked_ = Clock::now();
        workers_.erase(at);
      } else {
        at->second.busy = item.kind == platform::WorkerNews::Kind::Busy;
        at->second.since = Clock::now();
      }
    }
  }

  // One idle worker is always kept, so that the next connection is taken at once.
  void Shrink() {
    const auto now = Clock::now();
    for (auto& [id, worker] : workers_) {
      // Counted anew for each worker, because the loop itself lowers the number. Of three workers
      // idle for 12 s, the two with the lowest ids are retired and the third stays.
      if (Idle() <= 1) return;
      if (!worker.busy && !worker.retiring && now - worker.since >= kIdleRetire) {
        worker.retiring = true;
        platform::RetireWorker(id);
      }
    }
  }

  std::vector<unsigned long> Ids() const {
    std::vector<unsigned long> ids;
    for (const auto& entry : workers_) ids.push_back(entry.first);
    return ids;
  }

 private:
  struct Worker {
    bool busy = false;
    bool retiring = false;
    Clock::time_point since;
  };

  int Idle() const {
    int idle = 0;
    for (const auto& entry : workers_) idle += !entry.second.busy && !entry.second.retiring;
    return idle;
  }

  int bound_;
  const std::function<int()>& work_;
  std::map<unsigned long, Worker> workers_;
  Clock::time_point lastUnasked_{};
};
}  // namespace

std::optional<int> WorkerBound() {
  if (!platform::CanStartWorkers()) return std::nullopt;
  for (int position = 1;; ++position) {
    const std::string entry = platform::EnvironmentEntry(position);
    if (entry.empty()) return std::nullopt;
    // The prefix includes the "=", so a longer variable name that merely begins the same way does
    // not match. The first match decides.
    if (!entry.starts_with(kBoundVariable)) continue;
    try {
      return static_cast<int>(ParseNumber(entry.substr(kBoundVariable.size()), 1, 1024));
    } catch (const Failure& failure) {
      Complain("PARCELGATE_RESPONDERS must be a number of workers from 1 to 1024: " +
               failure.description());
      platform::EndProcess(1);
    }
  }
}

void ManageWorkers(int bound, const std::function<int()>& work) {
  try {
    platform::PrepareManager(bound);
  } catch (const Failure& failure) {
    Complain("listener failed: " + failure.description() + " (" + failure.detail() + ")");
    platform::EndProcess(1);
  }
  Pool pool(bound, work);
  for (;;) {
    pool.Grow();
    // The wait is limited so that the restart pause and the idle times are looked at again even
    // when no worker reports anything.
    const auto news = platform::AwaitWorkers(std::chrono::milliseconds(1000));
    // Looked at before the next Grow, so that no worker is started once termination has been seen.
    // Ids also names the busy and the retiring workers.
    if (platform::TerminationRequested()) {
      platform::EndWorkers(pool.Ids());
      platform::ReleaseTermination();
      platform::EndProcess(0);
    }
    pool.Apply(news);
    pool.Shrink();
  }
}
