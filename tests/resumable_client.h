// A tus client for the end-to-end tests: requests to an installed program as a web server would
// pass them, and the responses with their variable parts (ids, dates) masked for comparison.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness.h"

namespace harness {

inline constexpr std::string_view kScriptName = "/cgi-bin/upload.cgi";

struct TusRequest {
  std::string method;
  std::string path;                  // PATH_INFO, none when empty
  std::vector<std::string> headers;  // further variables, "NAME=value"
  std::string body;
};

// The environment of a tus request: the method, SCRIPT_NAME, Tus-Resumable 1.0.0 (unless headers
// set HTTP_TUS_RESUMABLE), PATH_INFO, and for a PATCH or a body the offset+octet-stream content
// type and the body's length (unless headers set them).
std::vector<std::string> TusEnv(const TusRequest& request);

// The response with each upload id written as <id> and each Upload-Expires value as <date>; a
// test failure when such a value is not an HTTP date.
std::string Masked(std::string_view out);
// The value of a header line of the response; empty when absent.
std::string HeaderOf(std::string_view out, std::string_view name);
// The time that the response's Upload-Expires names; a test failure when it names none.
std::chrono::system_clock::time_point ExpiresAt(std::string_view out);
// The id at the end of the response's Location header.
std::string CreatedId(std::string_view out);

// A response head as the program writes it: Status, Tus-Resumable 1.0.0, then lines.
std::string TusHead(std::string_view status, const std::vector<std::string>& lines);
// A refusal: the head with its plain-text content type, then the message line.
std::string TusRefusal(std::string_view status, std::string_view message,
                       const std::vector<std::string>& lines = {});

// Moves the expiry in an upload's record file into the past, as time would.
void ExpireRecord(const fs::path& record);

// Standard padded Base64, for metadata and checksums that the tests send.
std::string Base64(std::string_view bytes);
// "sha1 " + Base64 of the SHA-1 digest of bytes.
std::string Sha1Checksum(std::string_view bytes);

}  // namespace harness
