// The response that the resumable-upload protocol writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cgi/status_text.h"

// Sends the response head: "Status: " + the status, "Tus-Resumable: 1.0.0", headers, then the
// CORS headers of the request's origin. A status of 400 or above also gets a one-line
// plain-text body, message.
void SendProtocolResponse(int status, const std::vector<std::string>& headers,
                          std::string_view message = {});
