// IIS starts, counts and ends the FastCGI instances itself, each on a pipe of its own: the
// program never manages workers on Windows.
#include "platform/windows/internal.h"

namespace platform {

bool CanStartWorkers() { return false; }

void PrepareManager(int) { throw Failure(failure::kPathFileAccessError); }

unsigned long StartWorker(const std::function<int()>&) {
  throw Failure(failure::kPathFileAccessError);
}

void ReportToManager(bool) {}

std::vector<WorkerNews> AwaitWorkers(std::chrono::milliseconds) { return {}; }

void RetireWorker(unsigned long) {}

void EndWorkers(const std::vector<unsigned long>&) {}

}  // namespace platform
