// The web server's side of IIS's FastCGI module, for the tests under wine: makes a named pipe's
// server end, starts the program with it as its standard input and the pipe's name in
// _FCGI_X_PIPE_, as IIS does, and then, for each pair of files given, connects to the pipe as a
// client, sends the FastCGI records of the first file and writes what comes back to the second.
// The records go one request at a time: up to the empty STDIN record that ends a request's body,
// then the answer is read up to its END_REQUEST, so that neither side waits on a full pipe.
// A connection ends when its records are sent and answered; the next is a new client of the same
// pipe, which the program must have disconnected and listened on again. The program is ended once
// every connection is done.
//
// With --gone-client, a client opens the pipe and closes it again before the program starts, so
// that the program's first connect meets a client already gone.
//
// Usage: fastcgi_pipe PROGRAM [--gone-client] RECORDS ANSWERS [RECORDS ANSWERS]...
// Exits 0 when every request got its END_REQUEST, 1 with a line on standard error otherwise.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

constexpr unsigned char kEndRequest = 3;
constexpr unsigned char kStdin = 5;
constexpr std::size_t kHeader = 8;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + " (error " + std::to_string(GetLastError()) + ")");
}

std::string ReadWhole(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) Fail(std::string("cannot open ") + path);
  std::string bytes;
  char block[65536];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) bytes.append(block, n);
  std::fclose(f);
  return bytes;
}

void WriteWhole(const char* path, const std::string& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    Fail(std::string("cannot write ") + path);
  }
}

// The length of the record whose header starts at header, header and padding included.
std::size_t WholeLength(const char* header) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(header[i]); };
  return kHeader + (at(4) << 8 | at(5)) + at(6);
}

// The length of the record of bytes at offset; throws when bytes end within it.
std::size_t RecordLength(const std::string& bytes, std::size_t offset) {
  if (bytes.size() - offset < kHeader || bytes.size() - offset < WholeLength(&bytes[offset])) {
    throw std::runtime_error("a record cut short");
  }
  return WholeLength(&bytes[offset]);
}

void Send(HANDLE pipe, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    DWORD n = 0;
    if (!WriteFile(pipe, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &n,
                   nullptr)) {
      Fail("WriteFile");
    }
    sent += n;
  }
}

// Reads records into answers up to and including the next END_REQUEST.
void ReceiveAnswer(HANDLE pipe, std::string& answers) {
  std::string record;
  for (;;) {
    const std::size_t want = record.size() < kHeader ? kHeader : WholeLength(record.data());
    if (record.size() == want) {
      answers += record;
      if (static_cast<unsigned char>(record[1]) == kEndRequest) return;
      record.clear();
      continue;
    }
    char block[65536];
    DWORD n = 0;
    const DWORD room = static_cast<DWORD>(std::min(sizeof block, want - record.size()));
    if (!ReadFile(pipe, block, room, &n, nullptr) || n == 0) Fail("the answer ended early");
    record.append(block, n);
  }
}

HANDLE Connect(const std::string& name) {
  for (;;) {
    const HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    // Busy while the program has not yet disconnected the previous client and listened again.
    if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeA(name.c_str(), 60000)) {
      Fail("cannot connect to " + name);
    }
  }
}

std::string Converse(const std::string& name, const std::string& records) {
  const HANDLE pipe = Connect(name);
  std::string answers;
  std::size_t from = 0;
  for (std::size_t at = 0; at < records.size();) {
    const std::size_t length = RecordLength(records, at);
    const bool endsBody = static_cast<unsigned char>(records[at + 1]) == kStdin &&
                          records[at + 4] == 0 && records[at + 5] == 0;
    at += length;
    if (endsBody) {
      Send(pipe, records.substr(from, at - from));
      ReceiveAnswer(pipe, answers);
      from = at;
    }
  }
  Send(pipe, records.substr(from));
  CloseHandle(pipe);
  return answers;
}

PROCESS_INFORMATION StartProgram(const std::string& program, HANDLE listener,
                                 const std::string& name) {
  SetEnvironmentVariableA("_FCGI_X_PIPE_", name.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = listener;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::string line = "\"" + program + "\"";
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    Fail("cannot start " + program);
  }
  SetEnvironmentVariableA("_FCGI_X_PIPE_", nullptr);
  return process;
}

int Run(int argc, char** argv) {
  const bool goneClient = argc > 2 && std::string(argv[2]) == "--gone-client";
  const int first = goneClient ? 3 : 2;
  if (argc < first + 2 || (argc - first) % 2 != 0) {
    std::fputs("usage: fastcgi_pipe PROGRAM [--gone-client] RECORDS ANSWERS [RECORDS ANSWERS]...\n",
               stderr);
    return 2;
  }
  const std::string name =
      "\\\\.\\pipe\\parcelgate-fastcgi-" + std::to_string(GetCurrentProcessId());
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  const HANDLE listener =
      CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 20,
                       1 << 20, 0, &inherited);
  if (listener == INVALID_HANDLE_VALUE) Fail("CreateNamedPipe");
  if (goneClient) CloseHandle(Connect(name));
  const PROCESS_INFORMATION process = StartProgram(argv[1], listener, name);
  CloseHandle(listener);
  try {
    for (int i = first; i < argc; i += 2)
      WriteWhole(argv[i + 1], Converse(name, ReadWhole(argv[i])));
  } catch (...) {
    TerminateProcess(process.hProcess, 1);
    throw;
  }
  // Still running, and listening again: an instance that IIS ends when it shuts it down.
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process.hProcess, &code) && code == STILL_ACTIVE;
  TerminateProcess(process.hProcess, 0);
  WaitForSingleObject(process.hProcess, INFINITE);
  if (!running)
    throw std::runtime_error("the program ended by itself, with " + std::to_string(code));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fastcgi_pipe: %s\n", e.what());
    return 1;
  }
}
