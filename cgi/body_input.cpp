#include "cgi/body_input.h"

#include <algorithm>
#include <string>

#include "cgi/environment.h"
#include "cgi/fastcgi/request_io.h"
#include "cgi/request_state.h"
#include "cgi/text.h"

std::size_t ReadBody(platform::Handle input, char* dst, std::size_t n, std::int64_t limit) {
  return State.InputBuffer.Take(input, dst, n, limit);
}

std::string_view NextBodyBytes(platform::Handle input, std::size_t n, std::int64_t limit) {
  return State.InputBuffer.Next(input, n, limit);
}

void WidenBodyPipe(std::int64_t length) {
  if (length <= 0) return;
  platform::WidenInputPipe(
      State.InputHandle, static_cast<std::size_t>(std::min<std::int64_t>(length, kInputPipeBytes)));
}

namespace {
// The body bytes not yet read from the input: CONTENT_LENGTH less what the read-ahead took, or
// the most that is taken of a body without a length (one that a server passes on chunked).
std::int64_t UnreadBodyBytes() {
  // A FastCGI body has an end of its own, which the web server sends after the body whatever
  // the method: it is read up to that end, so that the server can send all it has.
  if (RequestConnection()) return kDiscardBytes;
  const std::string method = UpperCase(State.Variables.RequestMethod);
  if (method.empty()) return 0;
  const auto length = RequestVariable("CONTENT_LENGTH");
  if (!length || length->empty()) {
    return method == "POST" || method == "PUT" || method == "PATCH" ? kDiscardBytes : 0;
  }
  const auto declared = ParseDigits(*length);
  return declared ? *declared - State.InputBuffer.BytesRead() : kDiscardBytes;
}
}  // namespace

void DiscardUnreadBody() {
  if (platform::TerminationRequested()) return;
  std::int64_t left = std::min(UnreadBodyBytes(), kDiscardBytes);
  if (left <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kDiscardTime;
  char* scratch = State.InputBuffer.Forget();
  while (left > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    const auto want = std::min<std::int64_t>(left, static_cast<std::int64_t>(kBodyBlock));
    const std::size_t got =
        ReadInputWithin(State.InputHandle, scratch, static_cast<std::size_t>(want),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (got == 0) return;
    left -= static_cast<std::int64_t>(got);
  }
}
