// The FastCGI responder as a small manager of its own workers on the listening socket, so that
// capacity follows demand: a worker is started whenever none is idle, up to a bound, and one
// idle for a while is retired. Each worker is the responder of one connection at a time.
#pragma once

#include <functional>
#include <optional>

// The bound that PARCELGATE_RESPONDERS in the process's environment sets (1 to 1024 workers),
// none when it is unset or the system's FastCGI host starts the instances itself (IIS). A value
// out of range ends the process with 1 and a line on standard error.
std::optional<int> WorkerBound();

// Runs the manager: starts workers that each run work, keeps one idle while fewer than bound
// run, retires a worker idle for kIdleRetire while another is idle, and replaces one that ended
// unasked a second later. A termination signal is passed on to every worker; once all have
// ended, the manager ends as the signal would have it.
[[noreturn]] void ManageWorkers(int bound, const std::function<int()>& work);
