// The web server's side of FastCGI, for the tests: the records that carry a request to the
// program, and the records it answers with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness.h"

namespace harness {

// BEGIN_REQUEST (responder) and the PARAMS stream of env, ended.
std::string BeginRecords(std::uint16_t id, const std::vector<std::string>& env, bool keep);
// STDIN records of bytes (none for no bytes); the empty one that ends the stream when end.
std::string StdinRecords(std::uint16_t id, std::string_view bytes, bool end);

struct Answer {
  std::string out;                         // STDOUT
  std::string err;                         // STDERR
  std::optional<std::uint32_t> appStatus;  // from END_REQUEST
  std::uint8_t protocolStatus = 0;
  std::vector<std::string> other;  // any other record, whole (GET_VALUES_RESULT, UNKNOWN_TYPE)
};

// Reads records from fd into answer until the END_REQUEST of id, the end of the connection, or
// the deadline: true when END_REQUEST came.
bool ReadAnswer(int fd, std::uint16_t id, Answer& answer,
                std::chrono::steady_clock::time_point deadline);

struct Record {
  std::uint8_t type = 0;
  std::uint16_t id = 0;
  std::string content;
  bool operator==(const Record&) const = default;
};
// Reads records from fd until the connection ends (true) or the deadline passes (false).
bool ReadToEnd(int fd, std::vector<Record>& records,
               std::chrono::steady_clock::time_point deadline);

// Starts program as a process manager does: the listening socket listener as its standard input,
// standard output on /dev/null, standard error on errFd, exactly env, in workDir, with args.
pid_t SpawnResponder(const std::string& program, const std::string& workDir,
                     const std::vector<std::string>& env, int listener, int errFd,
                     const std::vector<std::string>& args = {});

// A connected socket to the abstract Unix socket name; -1 when none listens.
int ConnectAbstract(const std::string& name);
// A listening abstract Unix socket of a fresh name, which goes when its last descriptor closes.
int ListenAbstract(std::string& name);

// Under wine: the Windows program of site started as IIS's FastCGI module starts it, on a named
// pipe, and sent each connection's records in turn, one request at a time, over a new client of
// that pipe (tests/windows/fastcgi_pipe.cpp); the files that hold each connection's answers.
// With goneClient, a client opens the pipe and closes it before the program starts. Throws
// unless program is the wine build, or when a request got no END_REQUEST.
std::vector<fs::path> WineFastCgiAnswers(const Program& program, const Site& site,
                                         const std::vector<std::string>& connections,
                                         bool goneClient = false);

}  // namespace harness
