// Runs one command and reports its wall time, exit status and peak resident set size. The bench
// starts every handler through this small static program rather than from its own interpreter:
// a child's peak RSS counts the memory of the process it was forked from, and this one is tiny.
//
// Usage: spawn REPORT COMMAND [ARG...]; writes "<wall ns> <status> <peak RSS KiB>" to the file
// REPORT.
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
long long NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const long long start = NowNs();
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 2;
  const long long wall = NowNs() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* report = fopen(argv[1], "w");
  if (report == nullptr) return 2;
  fprintf(report, "%lld %d %ld\n", wall, code, usage.ru_maxrss);
  return fclose(report) == 0 ? 0 : 2;
}
