/*
 * Forks, points the child's output handle at a pipe and drains it before waiting, so that a full
 * pipe cannot block both processes.
 */
#include "tests/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include "cgi/request_state.h"

namespace harness {

ChildResult RunInChild(const std::function<void()>& body) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    State.Reset();
    State.OutputHandle = out[1];
    body();
    _exit(0);
  }
  // Left open here, this end would keep read from ever reporting the end.
  close(out[1]);
  ChildResult result;
  char block[4096];
  for (ssize_t n; (n = read(out[0], block, sizeof block)) > 0;) {
    result.out.append(block, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal 9 gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace harness
