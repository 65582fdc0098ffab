// Where a request's bytes come from and go to: the environment and the standard handles of a CGI
// process, or the records of the FastCGI connection that carries the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/fastcgi/connection.h"
#include "platform/platform.h"

// From here on the request's bytes travel over connection, its variables are variables; null
// returns to the standard handles and the environment.
void CarryRequestsOver(fastcgi::Connection* connection, std::vector<std::string> variables = {});
// The connection of the request being answered, null for a CGI request.
fastcgi::Connection* RequestConnection();

platform::Handle RequestInput();
platform::Handle RequestOutput();
// The request's variable at a 1-based position, "NAME=value"; empty text past the last.
std::string RequestEnvironmentEntry(int position);

// platform::Read and platform::ReadWithin, and platform::Write, for the request's own input and
// output handles over a connection; any other handle is the system's.
std::size_t ReadInput(platform::Handle input, char* buffer, std::size_t n);
std::size_t ReadInputWithin(platform::Handle input, char* buffer, std::size_t n,
                            std::chrono::milliseconds timeout);
void WriteOutput(platform::Handle output, std::string_view bytes);
// The operator's log line: standard error, or FCGI_STDERR.
void WriteLog(std::string_view bytes);
