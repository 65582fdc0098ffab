// The request body from standard input, through the read-ahead of the decoder's buffer
// (cgi/input_buffer.h), so that a large body costs few system calls. Each call delivers what a
// single read of a file would: n bytes, or fewer only when the input ends first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

inline constexpr std::size_t kBodyReadMax = 256 * 1024;

// Delivers up to n bytes into dst. limit is the number of body bytes the caller may still take
// (the read-ahead never reads past it). Returns the count delivered; fewer than n means the input
// ended.
std::size_t ReadBody(platform::Handle input, char* dst, std::size_t n, std::int64_t limit);

// The next up to n body bytes (n at most kBodyReadMax) where the read put them, consumed, with no
// copy: valid until the next read of the body. Fewer than n means the input ended.
std::string_view NextBodyBytes(platform::Handle input, std::size_t n, std::int64_t limit);

// Lets a pipe on standard input hold up to kInputPipeBytes of a body of length bytes: a body larger
// than a pipe from the web server holds (64 KiB by default on Linux) streams faster when the pipe
// holds more, since the server goes on writing while the program writes.
void WidenBodyPipe(std::int64_t length);

// What is read and dropped, at most, of a body that the answer did not take.
inline constexpr std::int64_t kDiscardBytes = std::int64_t{1} << 30;
inline constexpr std::chrono::seconds kDiscardTime{30};

// Reads and drops what is left of the request body, up to kDiscardBytes, until the input ends or
// kDiscardTime has passed (over FastCGI, until the STDIN stream ends): a server that cannot hand
// the whole body to the program breaks the connection, and the client never sees the answer.
// Nothing for a request without a body (no method, or none in CONTENT_LENGTH and a method that has
// none), or once a held termination signal has come.
void DiscardUnreadBody();
