/*
 * Builds the records a web server sends for a request and reads back the records a responder
 * returns, over abstract Unix sockets. ListenAbstract picks a fresh name and listens on it,
 * SpawnResponder hands that socket to the program, and ConnectAbstract reaches it by the same
 * name. A request is the bytes of BeginRecords followed by those of StdinRecords; ReadAnswer then
 * gathers one request's answer, while ReadToEnd keeps the records of a whole connection. Both
 * readers go through Fill, which takes no byte past the current record, so a later call on the
 * same descriptor starts at a record header.
 */
#include "tests/fastcgi_client.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "cgi/fastcgi/records.h"

namespace harness {

std::string BeginRecords(std::uint16_t id, const std::vector<std::string>& env, bool keep) {
  std::string out;
  std::string begin(8, '\0');
  // The role is a two-byte number, high byte first, so the zero in begin[0] stays and the role
  // goes in begin[1].
  begin[1] = static_cast<char>(fastcgi::kResponder);
  begin[2] = keep ? static_cast<char>(fastcgi::kKeepConn) : '\0';
  fastcgi::AppendRecord(out, fastcgi::kBeginRequest, id, begin);
  std::string params;
  for (const std::string& entry : env) {
    // An entry without '=' becomes a name with an empty value: find gives npos, and substr(0,
    // npos) is the whole entry.
    const auto equals = entry.find('=');
    fastcgi::AppendPair(params, entry.substr(0, equals),
                        equals == std::string::npos ? "" : entry.substr(equals + 1));
  }
  fastcgi::AppendStream(out, fastcgi::kParams, id, params);
  // The empty record ends the PARAMS stream; with an empty env it is the stream's only record.
  fastcgi::AppendRecord(out, fastcgi::kParams, id, {});
  return out;
}

std::string StdinRecords(std::uint16_t id, std::string_view bytes, bool end) {
  std::string out;
  fastcgi::AppendStream(out, fastcgi::kStdin, id, bytes);
  if (end) fastcgi::AppendRecord(out, fastcgi::kStdin, id, {});
  return out;
}

namespace {
// Reads until buffer holds n bytes, none past them (they belong to the next answer); false at
// the end or the deadline.
bool Fill(int fd, std::string& buffer, std::size_t n,
          std::chrono::steady_clock::time_point deadline) {
  char block[65536];
  while (buffer.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as none, so poll never gets 0 or a negative
    // timeout, which would mean no wait or an endless one.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the clock check, which decides whether to wait
    // again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = read(fd, block, std::min(sizeof block, n - buffer.size()));
    // The end of the connection and a read error both stop here; bytes already read stay in
    // buffer, which tells ReadToEnd whether a record was cut.
    if (got <= 0) return false;
    buffer.append(block, static_cast<std::size_t>(got));
  }
  return true;
}
}  // namespace

bool ReadAnswer(int fd, std::uint16_t id, Answer& answer,
                std::chrono::steady_clock::time_point deadline) {
  std::string buffer;
  for (;;) {
    if (!Fill(fd, buffer, fastcgi::kHeaderSize, deadline)) return false;
    const fastcgi::Header header = fastcgi::DecodeHeader(buffer);
    // The padding must be read too, or the next header would be looked for inside it: "hello" with
    // 3 bytes of padding makes 8 + 5 + 3 = 16.
    const std::size_t whole = fastcgi::kHeaderSize + header.contentLength + header.paddingLength;
    if (!Fill(fd, buffer, whole, deadline)) return false;
    const std::string content = buffer.substr(fastcgi::kHeaderSize, header.contentLength);
    if (header.requestId == id && header.type == fastcgi::kStdout) {
      answer.out += content;
    } else if (header.requestId == id && header.type == fastcgi::kStderr) {
      answer.err += content;
    } else if (header.requestId == id && header.type == fastcgi::kEndRequest) {
      // Four bytes, high byte first; going through unsigned char keeps a byte from 0x80 up from
      // spreading its sign over the others.
      answer.appStatus = static_cast<std::uint32_t>(static_cast<unsigned char>(content[0]) << 24 |
                                                    static_cast<unsigned char>(content[1]) << 16 |
                                                    static_cast<unsigned char>(content[2]) << 8 |
                                                    static_cast<unsigned char>(content[3]));
      answer.protocolStatus = static_cast<std::uint8_t>(content[4]);
      return true;
    } else {
      // Records of other requests land here too, even their END_REQUEST, with header and padding
      // kept so that a test can compare them byte for byte.
      answer.other.push_back(buffer.substr(0, whole));
    }
    buffer.erase(0, whole);
  }
}

bool ReadToEnd(int fd, std::vector<Record>& records,
               std::chrono::steady_clock::time_point deadline) {
  std::string buffer;
  for (;;) {
    if (!Fill(fd, buffer, fastcgi::kHeaderSize, deadline)) {
      // Only a close between two records is a clean end: bytes left in buffer mean a cut header,
      // and a passed deadline means the connection was still open.
      return buffer.empty() && std::chrono::steady_clock::now() < deadline;
    }
    const fastcgi::Header header = fastcgi::DecodeHeader(buffer);
    const std::size_t whole = fastcgi::kHeaderSize + header.contentLength + header.paddingLength;
    if (!Fill(fd, buffer, whole, deadline)) return false;
    records.push_back(
        {header.type, header.requestId, buffer.substr(fastcgi::kHeaderSize, header.contentLength)});
    buffer.clear();
  }
}

// The caller keeps its own listener and errFd, and must wait for the returned pid. The socket
// already listens, so clients may connect before the program first accepts.
pid_t SpawnResponder(const std::string& program, const std::string& workDir,
                     const std::vector<std::string>& env, int listener, int errFd,
                     const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry close-on-exec, so the program inherits the socket as
  // descriptor 0 even though ListenAbstract set that flag.
  posix_spawn_file_actions_adddup2(&actions, listener, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  // The actions run in the child before the program is executed, so a relative program path would
  // be looked up from workDir.
  posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  // The argv and envp arrays only borrow the strings' memory, which must live until posix_spawn
  // returns; a null pointer ends each array.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the result, not in errno; the actions are destroyed before the throw
  // so that they are released either way.
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("spawn " + program);
  return pid;
}

namespace {
// An abstract name starts after a zero byte in sun_path, which the zeroed struct provides. The
// length counts exactly the name's bytes, since trailing zeros would become part of the name. At
// most 107 bytes fit after that zero.
sockaddr_un AbstractAddress(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}
}  // namespace

int ConnectAbstract(const std::string& name) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const sockaddr_un address = AbstractAddress(name, length);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ListenAbstract(std::string& name) {
  static std::atomic<int> count{0};
  // The process id separates test programs running side by side, and the atomic count separates
  // calls within one, from several threads too.
  name = "parcelgate-fastcgi-" + std::to_string(getpid()) + "-" + std::to_string(count++);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const sockaddr_un address = AbstractAddress(name, length);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd, 64) != 0) {
    close(fd);
    throw std::runtime_error("listen on " + name);
  }
  return fd;
}

}  // namespace harness
