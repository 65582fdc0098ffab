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

// timeout bounds each read and write of a request that the peer leaves without progress
// ([fastcgi] Timeout).
class Connection {
 public:
  Connection(platform::Handle socket, std::chrono::seconds timeout)
      : socket_(socket), timeout_(timeout) {}

  platform::Handle Socket() const { return socket_; }

  // Reads records until a request's PARAMS stream has ended and returns its variables, as
  // "NAME=value" entries. Management records are answered on the way, a second request is
  // refused (no multiplexing) and so is a role other than the responder's. Between requests the
  // connection may stay idle as long as the web server likes; once a record has begun, each
  // read waits at most the timeout. None when the connection ends first, or breaks (Trouble).
  std::optional<std::vector<std::string>> NextRequest();
  // Whether the web server keeps the connection open after the request (FCGI_KEEP_CONN) and it
  // is still in step.
  bool KeepConnection() const { return keep_; }

  // Up to n bytes of the request's STDIN stream into dst; 0 once it has ended (an empty STDIN
  // record, ABORT_REQUEST, the connection closed or broken, nothing for the timeout, and once the
  // answer is out a BEGIN_REQUEST of its id, which is the next request's) or when nothing came by
  // deadline. It raises nothing: a record that breaks the protocol ends the body as the end of
  // the connection does, and the connection with the request.
  std::size_t ReadStdin(char* dst, std::size_t n,
                        std::optional<std::chrono::steady_clock::time_point> deadline);
  // Whether ABORT_REQUEST ended the body before the answer was out.
  bool Aborted() const { return aborted_; }
  void WriteStdout(std::string_view bytes);
  void WriteStderr(std::string_view bytes);
  // Sends the STDOUT bytes gathered so far; a peer that takes nothing for the timeout loses the
  // connection, and what follows is dropped.
  void Flush();
  // Ends both output streams and sends END_REQUEST with appStatus, once for a request. The STDIN
  // stream can still be read to its end; nothing more is written for the request.
  void EndRequest(std::uint32_t appStatus);
  // Why the connection cannot go on, for the operator: a record that broke the protocol
  // (failure 5) or a peer that stalled (57). None while it is in step, and after a plain end.
  const std::optional<Failure>& Trouble() const { return trouble_; }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Up to n bytes into dst: what was read ahead first, then one read; 0 at the end or timeout.
  std::size_t ReadSome(char* dst, std::size_t n, Deadline deadline);
  // One read from the socket, nothing read ahead: without a bound while idle_, else within the
  // timeout and the deadline.
  std::size_t ReadRaw(char* dst, std::size_t n, Deadline deadline);
  bool ReadExactly(char* dst, std::size_t n, Deadline deadline);
  bool Skip(std::size_t n, Deadline deadline);
  // The next record's header and content, its padding consumed; none when the connection ends.
  bool NextRecord(Header& header, std::string& content, Deadline deadline);
  // NextRequest's reading, which raises failure 5 for a record that breaks the protocol.
  std::optional<std::vector<std::string>> ReadRequest();
  // The next STDIN header of the request into stdinLeft_, answering what comes on the way; false
  // at the end of the stream.
  bool NextStdinRecord(Deadline deadline);
  // Answers a record that is not part of the request's streams.
  void AnswerAside(const Header& header, std::string_view content);
  void Send(std::uint8_t type, std::uint16_t requestId, std::string_view content);
  // The connection goes out of step or ends (closed, a read that timed out part way): no
  // further request; trouble, when there is one, says why.
  void Lose(std::optional<Failure> trouble = std::nullopt);
  // Lose, for a peer that moved nothing for the timeout while doing.
  void Stall(std::string_view doing);

  platform::Handle socket_;
  std::chrono::seconds timeout_;
  std::string ahead_;  // bytes read past what was asked for
  std::size_t aheadAt_ = 0;
  bool idle_ = false;            // the next read waits for a record to begin, without a bound
  std::uint16_t requestId_ = 0;  // 0 until BEGIN_REQUEST
  bool ended_ = false;           // END_REQUEST sent
  bool keep_ = false;
  bool stdinEnded_ = false;
  bool aborted_ = false;
  std::size_t stdinLeft_ = 0;    // content bytes of the current STDIN record not yet read
  std::size_t paddingLeft_ = 0;  // and its padding
  std::string out_;              // STDOUT records not yet sent
  bool unwritable_ = false;      // a write failed or stalled: nothing more is sent
  // A BEGIN_REQUEST that ended a drain, for NextRequest.
  std::optional<std::pair<Header, std::string>> next_;
  std::optional<Failure> trouble_;
};

}  // namespace fastcgi
