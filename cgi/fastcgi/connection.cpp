#include "cgi/fastcgi/connection.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "platform/failure.h"

namespace fastcgi {
namespace {
// What a read ahead takes at most: a record header and the start of what follows.
constexpr std::size_t kAheadBlock = 16 * 1024;

Failure OutOfStep(std::string detail) {
  return Failure(failure::kInvalidArgument, std::string(failure::Description(5)),
                 "FastCGI: " + std::move(detail));
}

// A pair as an environment holds it: cut at a NUL, none for a name that no environment can
// hold (empty or with "=").
std::optional<std::string> EnvironmentEntryOf(const Pair& pair) {
  const std::string_view name = std::string_view(pair.name).substr(0, pair.name.find('\0'));
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  const std::string_view value = std::string_view(pair.value).substr(0, pair.value.find('\0'));
  return std::string(name).append("=").append(value);
}

// A type that FastCGI defines; a record of any other is passed over, its length keeping the
// connection in step.
bool Defined(std::uint8_t type) { return type >= kBeginRequest && type <= kUnknownType; }
}  // namespace

std::size_t Connection::ReadSome(char* dst, std::size_t n, Deadline deadline) {
  if (aheadAt_ < ahead_.size()) {
    const std::size_t count = std::min(n, ahead_.size() - aheadAt_);
    std::memcpy(dst, ahead_.data() + aheadAt_, count);
    aheadAt_ += count;
    return count;
  }
  return ReadRaw(dst, n, deadline);
}

std::size_t Connection::ReadRaw(char* dst, std::size_t n, Deadline deadline) {
  if (idle_) {
    idle_ = false;
    return platform::Read(socket_, dst, n);
  }
  if (!deadline) {
    const platform::ConnectionRead read = platform::ReadConnection(socket_, dst, n, timeout_);
    if (read.timedOut) Stall("reading");
    return read.count;
  }
  // The drain: its own deadline, and the timeout within it.
  const auto start = std::chrono::steady_clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - start);
  if (left.count() <= 0) return 0;
  const std::size_t count =
      platform::ReadWithin(socket_, dst, n, std::min<std::chrono::milliseconds>(left, timeout_));
  if (count == 0 && left > timeout_ && std::chrono::steady_clock::now() - start >= timeout_ &&
      !platform::TerminationRequested()) {
    Stall("reading");
  }
  return count;
}

bool Connection::ReadExactly(char* dst, std::size_t n, Deadline deadline) {
  for (std::size_t got = 0; got < n;) {
    if (aheadAt_ == ahead_.size() && n - got < kAheadBlock) {
      // Small reads (headers, short records) come from one larger read.
      ahead_.resize(kAheadBlock);
      aheadAt_ = 0;
      const std::size_t count = ReadRaw(ahead_.data(), kAheadBlock, deadline);
      ahead_.resize(count);
      if (count == 0) return false;
    }
    const std::size_t count = ReadSome(dst + got, n - got, deadline);
    if (count == 0) return false;
    got += count;
  }
  return true;
}

bool Connection::Skip(std::size_t n, Deadline deadline) {
  char scratch[256];
  while (n > 0) {
    const std::size_t piece = std::min(n, sizeof scratch);
    if (!ReadExactly(scratch, piece, deadline)) return false;
    n -= piece;
  }
  return true;
}

bool Connection::NextRecord(Header& header, std::string& content, Deadline deadline) {
  char bytes[kHeaderSize];
  if (!ReadExactly(bytes, kHeaderSize, deadline)) return false;
  header = DecodeHeader(std::string_view(bytes, kHeaderSize));
  content.resize(header.contentLength);
  return ReadExactly(content.data(), content.size(), deadline) &&
         Skip(header.paddingLength, deadline);
}

void Connection::Send(std::uint8_t type, std::uint16_t requestId, std::string_view content) {
  AppendRecord(out_, type, requestId, content);
  Flush();
}

void Connection::AnswerAside(const Header& header, std::string_view content) {
  if (header.requestId == 0) {
    if (header.type == kGetValues) {
      Send(kGetValuesResult, 0, GetValuesResult(content));
    } else {
      Send(kUnknownType, 0, UnknownTypeBody(header.type));
    }
  } else if (header.type == kBeginRequest && header.requestId != requestId_) {
    Send(kEndRequest, header.requestId, EndRequestBody(0, kCantMpxConn));
  }
  // Anything else belongs to no request being answered (the rest of an earlier one's body), or
  // is of a type that FastCGI does not define.
}

void Connection::Lose(std::optional<Failure> trouble) {
  keep_ = false;
  stdinEnded_ = true;
  stdinLeft_ = paddingLeft_ = 0;
  if (trouble && !trouble_) trouble_ = std::move(trouble);
}

void Connection::Stall(std::string_view doing) {
  Lose(Failure(failure::kDeviceIoError, std::string(failure::Description(failure::kDeviceIoError)),
               "FastCGI: the connection moved nothing for " + std::to_string(timeout_.count()) +
                   " s while " + std::string(doing)));
}

std::optional<std::vector<std::string>> Connection::NextRequest() {
  try {
    return ReadRequest();
  } catch (const Failure& failure) {
    Lose(failure);
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> Connection::ReadRequest() {
  // What the last request left of its body on a kept connection is passed over.
  if (!Skip(stdinLeft_ + paddingLeft_, std::nullopt)) return std::nullopt;
  requestId_ = 0;
  ended_ = false;
  stdinEnded_ = false;
  aborted_ = false;
  stdinLeft_ = paddingLeft_ = 0;
  out_.clear();
  std::string params;
  Header header;
  std::string content;
  for (;;) {
    if (next_) {
      std::tie(header, content) = std::move(*next_);
      next_.reset();
    } else {
      // Before a request begins, the connection waits for the web server as long as it likes.
      idle_ = requestId_ == 0 && aheadAt_ == ahead_.size();
      if (!NextRecord(header, content, std::nullopt)) return std::nullopt;
    }
    if (requestId_ == 0 && header.type == kBeginRequest && header.requestId != 0) {
      const BeginRequest begin = DecodeBeginRequest(content);
      if (begin.role != kResponder) {
        Send(kEndRequest, header.requestId, EndRequestBody(0, kUnknownRole));
        continue;
      }
      requestId_ = header.requestId;
      keep_ = begin.keepConnection;
    } else if (requestId_ != 0 && header.requestId == requestId_ && header.type == kParams) {
      if (content.empty()) {
        std::vector<std::string> entries;
        for (const Pair& pair : DecodePairs(params)) {
          if (auto entry = EnvironmentEntryOf(pair)) entries.push_back(std::move(*entry));
        }
        return entries;
      }
      if (content.size() > kParamsLimit - params.size()) {
        throw OutOfStep("PARAMS past " + std::to_string(kParamsLimit) + " bytes");
      }
      params += content;
    } else if (requestId_ != 0 && header.requestId == requestId_ && header.type == kAbortRequest) {
      Send(kEndRequest, requestId_, EndRequestBody(0, kRequestComplete));
      requestId_ = 0;
      params.clear();
      if (!keep_) return std::nullopt;
    } else if (requestId_ != 0 && header.requestId == requestId_ && Defined(header.type)) {
      throw OutOfStep("a record of type " + std::to_string(header.type) + " before PARAMS ended");
    } else {
      AnswerAside(header, content);
    }
  }
}

bool Connection::NextStdinRecord(Deadline deadline) {
  Header header;
  std::string content;
  while (stdinLeft_ == 0) {
    if (stdinEnded_) return false;
    char bytes[kHeaderSize];
    if (!Skip(paddingLeft_, deadline) || !ReadExactly(bytes, kHeaderSize, deadline)) {
      Lose();
      return false;
    }
    paddingLeft_ = 0;
    header = DecodeHeader(std::string_view(bytes, kHeaderSize));
    if (header.type == kStdin && header.requestId == requestId_) {
      // Body bytes are read straight into dst, not through a record's copy.
      stdinLeft_ = header.contentLength;
      paddingLeft_ = header.paddingLength;
      stdinEnded_ = header.contentLength == 0;
      continue;
    }
    content.resize(header.contentLength);
    if (!ReadExactly(content.data(), content.size(), deadline) ||
        !Skip(header.paddingLength, deadline)) {
      Lose();
      return false;
    }
    if (header.type == kAbortRequest && header.requestId == requestId_) {
      stdinEnded_ = true;
      aborted_ = !ended_;
    } else if (header.type == kBeginRequest && header.requestId == requestId_ && ended_) {
      // The web server has the answer and begins its next request with the id again: what it
      // did not send of this body it will not send. (Another id is a second request at once.)
      stdinEnded_ = true;
      next_.emplace(header, std::move(content));
    } else {
      AnswerAside(header, content);
    }
  }
  return true;
}

std::size_t Connection::ReadStdin(char* dst, std::size_t n, Deadline deadline) {
  try {
    if (stdinLeft_ == 0 && !NextStdinRecord(deadline)) return 0;
    const std::size_t got = ReadSome(dst, std::min(n, stdinLeft_), deadline);
    if (got == 0) {
      Lose();
      return 0;
    }
    stdinLeft_ -= got;
    return got;
  } catch (const Failure& failure) {
    Lose(failure);
    return 0;
  }
}

void Connection::WriteStdout(std::string_view bytes) {
  if (ended_) return;
  AppendStream(out_, kStdout, requestId_, bytes);
  if (out_.size() >= kOutputBlock) Flush();
}

void Connection::WriteStderr(std::string_view bytes) {
  if (ended_) return;
  AppendStream(out_, kStderr, requestId_, bytes);
  if (out_.size() >= kOutputBlock) Flush();
}

void Connection::Flush() {
  if (out_.empty()) return;
  if (!unwritable_) {
    switch (platform::WriteConnection(socket_, out_, timeout_)) {
      case platform::Delivery::Whole: break;
      case platform::Delivery::Broken:
        unwritable_ = true;
        Lose();
        break;
      case platform::Delivery::TimedOut:
        unwritable_ = true;
        Stall("writing");
        break;
    }
  }
  out_.clear();
}

void Connection::EndRequest(std::uint32_t appStatus) {
  if (ended_) return;
  AppendRecord(out_, kStdout, requestId_, {});
  AppendRecord(out_, kStderr, requestId_, {});
  AppendRecord(out_, kEndRequest, requestId_, EndRequestBody(appStatus, kRequestComplete));
  Flush();
  ended_ = true;
}

}  // namespace fastcgi
