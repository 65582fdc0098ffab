// The response that the resumable-upload protocol writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The status line text of an HTTP status code: "204 No Content", "460 Checksum Mismatch".
std::string StatusText(int status);

// Sends the response head: "Status: " + the status, "Tus-Resumable: 1.0.0", headers, then the
// CORS headers of the request's origin. A status of 400 or above also gets a one-line
// plain-text body, message.
void SendProtocolResponse(int status, const std::vector<std::string>& headers,
                          std::string_view message = {});
