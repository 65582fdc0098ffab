#include "app/resumable/cors.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "app/resumable/headers.h"
#include "cgi/environment.h"
#include "cgi/request_state.h"
#include "cgi/text.h"

namespace {
constexpr std::string_view kExposed =
    "Location, Upload-Offset, Upload-Length, Upload-Expires, Upload-Metadata, "
    "Upload-Defer-Length, Upload-Concat, Tus-Resumable, Tus-Version, Tus-Extension, "
    "Tus-Max-Size, Tus-Checksum-Algorithm, Parcelgate-Companion";
constexpr std::string_view kMethods = "POST, HEAD, PATCH, DELETE, OPTIONS";
constexpr std::string_view kRequestHeaders =
    "Tus-Resumable, Upload-Length, Upload-Defer-Length, Upload-Offset, Upload-Metadata, "
    "Upload-Checksum, Upload-Concat, Content-Type, X-HTTP-Method-Override, X-Requested-With";
// A day: the tus headers of this program do not change between requests.
constexpr std::string_view kMaxAge = "86400";

// The request's Origin when AllowedOrigins allows it. Browsers send origins in lower case; one
// that is not one origin as a header line can carry it is never allowed.
std::optional<std::string> AllowedOrigin() {
  const auto& allowed = State.Settings.ResumableAllowedOrigins;
  if (allowed.empty()) return std::nullopt;
  const auto origin = RequestVariable("HTTP_ORIGIN");
  if (!origin || origin->empty() || !IsHeaderSafe(*origin) ||
      origin->find_first_of(" ,") != std::string::npos) {
    return std::nullopt;
  }
  const std::string lower = LowerCase(*origin);
  const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    return entry == "*" || entry == lower;
  });
  if (!listed) return std::nullopt;
  return origin;
}
}  // namespace

std::vector<std::string> CorsHeaders() {
  const auto origin = AllowedOrigin();
  if (!origin) return {};
  return {"Access-Control-Allow-Origin: " + *origin, "Vary: Origin",
          "Access-Control-Expose-Headers: " + std::string(kExposed)};
}

bool IsAllowedPreflight() {
  return UpperCase(State.Variables.RequestMethod) == "OPTIONS" &&
         RequestVariable("HTTP_ACCESS_CONTROL_REQUEST_METHOD") && AllowedOrigin();
}

std::vector<std::string> PreflightHeaders() {
  return {"Access-Control-Allow-Methods: " + std::string(kMethods),
          "Access-Control-Allow-Headers: " + std::string(kRequestHeaders),
          "Access-Control-Max-Age: " + std::string(kMaxAge)};
}
