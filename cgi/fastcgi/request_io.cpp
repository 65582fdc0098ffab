/*
 * Lets the code that answers a request read and write without knowing whether it runs as CGI or
 * over FastCGI. One process-wide connection pointer makes the choice: while it is set, the
 * request's variables, input, output and log go through that connection, otherwise through the
 * platform. The process therefore carries one request at a time.
 */
#include "cgi/fastcgi/request_io.h"

namespace {
fastcgi::Connection* carrier = nullptr;
std::vector<std::string> carried;

// Handles are compared, not just the mode, so that another handle used during a FastCGI request
// still goes to the system.
bool Carried(platform::Handle handle) { return carrier && handle == carrier->Socket(); }
}  // namespace

void CarryRequestsOver(fastcgi::Connection* connection, std::vector<std::string> variables) {
  // The connection is not owned. It must live until this is called again with null, which also
  // drops the variables.
  carrier = connection;
  carried = std::move(variables);
}

fastcgi::Connection* RequestConnection() { return carrier; }

platform::Handle RequestInput() { return carrier ? carrier->Socket() : platform::StandardInput(); }

platform::Handle RequestOutput() {
  return carrier ? carrier->Socket() : platform::StandardOutput();
}

std::string RequestEnvironmentEntry(int position) {
  if (!carrier) return platform::EnvironmentEntry(position);
  if (position < 1 || static_cast<std::size_t>(position) > carried.size()) return {};
  return carried[static_cast<std::size_t>(position) - 1];
}

std::size_t ReadInput(platform::Handle input, char* buffer, std::size_t n) {
  return Carried(input) ? carrier->ReadStdin(buffer, n, std::nullopt)
                        : platform::Read(input, buffer, n);
}

std::size_t ReadInputWithin(platform::Handle input, char* buffer, std::size_t n,
                            std::chrono::milliseconds timeout) {
  // The timeout becomes a fixed end time, counted from this call.
  return Carried(input) ? carrier->ReadStdin(buffer, n, std::chrono::steady_clock::now() + timeout)
                        : platform::ReadWithin(input, buffer, n, timeout);
}

void WriteOutput(platform::Handle output, std::string_view bytes) {
  if (Carried(output)) {
    carrier->WriteStdout(bytes);
  } else {
    platform::Write(output, bytes);
  }
}

void WriteLog(std::string_view bytes) {
  if (carrier) {
    carrier->WriteStderr(bytes);
  } else {
    platform::Write(platform::StandardError(), bytes);
  }
}
