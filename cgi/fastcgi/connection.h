// One FastCGI connection from the web server, answered one request at a time: the records of a
// request come in as its variables and its body, its answer and its log line go out as records.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/fastcgi/records.h"
#include "platform/platform.h"

namespace fastcgi {

// The most bytes a request's PARAMS stream may hold, as a CGI environment of Linux may (ARG_MAX
// is 2 MiB, of which the web server's variables are a small share).
inline constexpr std::size_t kParamsLimit = 1 << 20;
// Answer bytes gathered before they go out: a page goes out in one write, a long answer in
// pieces of this size.
inline constexpr std::size_t kOutputBlock = 64 * 1024;

class Connection {
 public:
  explicit Connection(platform::Handle socket) : socket_(socket) {}

  platform::Handle Socket() const { return socket_; }

  // Reads records until a request's PARAMS stream has ended and returns its variables, as
  // "NAME=value" entries. Management records are answered on the way, a second request is
  // refused (no multiplexing) and so is a role other than the responder's. None when the
  // connection ends first. Failure 5 for a record that breaks the protocol, after which the
  // connection is of no further use.
  std::optional<std::vector<std::string>> NextRequest();
  // Whether the web server keeps the connection open after the request (FCGI_KEEP_CONN) and it
  // is still in step.
  bool KeepConnection() const { return keep_; }

  // Up to n bytes of the request's STDIN stream into dst; 0 once it has ended (an empty STDIN
  // record, ABORT_REQUEST, the connection closed) or when nothing came by deadline.
  std::size_t ReadStdin(char* dst, std::size_t n,
                        std::optional<std::chrono::steady_clock::time_point> deadline);
  void WriteStdout(std::string_view bytes);
  void WriteStderr(std::string_view bytes);
  // Sends the STDOUT bytes gathered so far.
  void Flush();
  // Ends both output streams and sends END_REQUEST with appStatus. The STDIN stream can still be
  // read to its end; nothing more is written for the request.
  void EndRequest(std::uint32_t appStatus);

 private:
  // Up to n bytes into dst: what was read ahead first, then one read; 0 at the end or timeout.
  std::size_t ReadSome(char* dst, std::size_t n,
                       std::optional<std::chrono::steady_clock::time_point> deadline);
  // One read from the socket, nothing read ahead.
  std::size_t ReadRaw(char* dst, std::size_t n,
                      std::optional<std::chrono::steady_clock::time_point> deadline);
  bool ReadExactly(char* dst, std::size_t n,
                   std::optional<std::chrono::steady_clock::time_point> deadline);
  bool Skip(std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline);
  // The next record's header and content, its padding consumed; none when the connection ends.
  bool NextRecord(Header& header, std::string& content,
                  std::optional<std::chrono::steady_clock::time_point> deadline);
  // Answers a record that is not part of the request's streams.
  void AnswerAside(const Header& header, std::string_view content);
  void Send(std::uint8_t type, std::uint16_t requestId, std::string_view content);
  // The connection went out of step (closed, a read that timed out part way): no further request.
  void Lose();

  platform::Handle socket_;
  std::string ahead_;  // bytes read past what was asked for
  std::size_t aheadAt_ = 0;
  std::uint16_t requestId_ = 0;  // 0 until BEGIN_REQUEST
  bool ended_ = false;           // END_REQUEST sent
  bool keep_ = false;
  bool stdinEnded_ = false;
  std::size_t stdinLeft_ = 0;    // content bytes of the current STDIN record not yet read
  std::size_t paddingLeft_ = 0;  // and its padding
  std::string out_;              // STDOUT records not yet sent
};

}  // namespace fastcgi
