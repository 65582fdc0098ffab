/*
 * Walks the request's environment entries once and keeps each in two forms: a row of State.Headers
 * with the text as received and, for the names it knows, a converted member of State.Variables.
 * Later lookups through RequestVariable read the rows, so they see the raw text. The accept list
 * is built from the captured Accept member, so the capture comes first, then WebSiteAccept where
 * Accept names a file, then ParseAcceptInfo. The parsers throw Failure, which the Trap around each
 * step reports under that step's label.
 */
#include "cgi/environment.h"

#include <algorithm>
#include <limits>
#include <span>

#include "cgi/checked.h"
#include "cgi/error_trap.h"
#include "cgi/fastcgi/request_io.h"
#include "cgi/request_state.h"
#include "cgi/table.h"
#include "cgi/text.h"

std::int64_t ParseNumber(std::string_view text, std::int64_t min, std::int64_t max) {
  std::string_view digits = Trim(text, " ");
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A space after the sign, as in "- 5", is a mismatch too, since only the outer spaces were
  // trimmed.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw Failure(failure::kTypeMismatch);
  }
  // Digits only, so no value means more than 2^63 - 1.
  const auto magnitude = ParseDigits(digits);
  if (!magnitude) throw Failure(failure::kOverflow);
  // The magnitude is at most 2^63 - 1, so the negation cannot overflow.
  const std::int64_t value = negative ? -*magnitude : *magnitude;
  if (value < min || value > max) throw Failure(failure::kOverflow);
  return value;
}

std::string NormalisePath(std::string_view value) {
  if (value.size() > 32767) throw Failure(failure::kOverflow);
  std::string out(value);
  std::replace(out.begin(), out.end(), '\\', '/');
  // Only one slash goes: "a\b\" gives "a/b", "a//" gives "a/", and "/" alone becomes empty.
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

namespace {
struct TextVariable {
  std::string_view name;
  std::string RequestVariables::*member;
};

// The members taken as received, by the upper-cased name of their variable.
constexpr TextVariable kTextVariables[] = {
    {"SERVER_SOFTWARE", &RequestVariables::ServerSoftware},
    {"SERVER_NAME", &RequestVariables::ServerName},
    {"SERVER_PROTOCOL", &RequestVariables::ServerProtocol},
    {"GATEWAY_INTERFACE", &RequestVariables::GatewayInterface},
    {"REQUEST_METHOD", &RequestVariables::RequestMethod},
    {"QUERY_STRING", &RequestVariables::QueryString},
    {"HTTP_REFERER", &RequestVariables::Referer},
    {"HTTP_USER_AGENT", &RequestVariables::UserAgent},
    {"HTTP_HOST", &RequestVariables::Host},
    {"HOST", &RequestVariables::Host},
    {"REMOTE_ADDR", &RequestVariables::RemoteAddr},
    {"CONTENT_TYPE", &RequestVariables::ContentType},
    {"HTTP_ACCEPT", &RequestVariables::Accept},
    {"PATH", &RequestVariables::SearchPath},
    {"SYSTEMROOT", &RequestVariables::SystemRoot},
    {"HTTP_ACCEPT_LANGUAGE", &RequestVariables::AcceptLanguage},
    {"ACCEPT_LANGUAGE", &RequestVariables::AcceptLanguage},
};

std::int32_t ContentLengthOf(std::string_view value) {
  // An empty CONTENT_LENGTH means no body, as an absent one does.
  if (value.empty()) return 0;
  // Text of 2147483648 or more fails here with overflow, even though RequestVariable could still
  // return it.
  return ToInt32(ParseNumber(value, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max()));
}

// Sets the member of RequestVariables that the upper-cased name selects, if any.
void SetVariable(std::string_view name, std::string_view value) {
  RequestVariables& v = State.Variables;
  const std::string key = UpperCase(name);
  if (key == "SERVER_PORT") {
    v.ServerPort = ToInt32(ParseNumber(value, 0, 65535));
  } else if (key == "CONTENT_LENGTH") {
    v.ContentLength = ContentLengthOf(value);
  } else if (key == "HTTP_CONNECTION") {
    // Either header can turn KeepAlive on and neither turns it off, so their order in the
    // environment does not matter.
    v.KeepAlive = v.KeepAlive || LowerCase(value) == "keep_alive";
  } else if (key == "HTTP_KEEP_ALIVE") {
    v.KeepAlive = v.KeepAlive || LowerCase(value) == "yes";
  } else if (key == "PATH_INFO") {
    v.PathInfo = NormalisePath(value);
  } else if (key == "PATH_TRANSLATED") {
    v.PathTranslated = NormalisePath(value);
  } else {
    const auto text = std::find_if(std::begin(kTextVariables), std::end(kTextVariables),
                                   [&](const TextVariable& t) { return t.name == key; });
    // Where two names share a member, as HTTP_HOST and HOST do, the later entry in the environment
    // wins. A name not in the table is kept only as a Headers row.
    if (text != std::end(kTextVariables)) v.*(text->member) = value;
  }
}
}  // namespace

void GetEnvironmentVariables() {
  Trap("GetEnvironmentVariables", [] {
    for (int position = 1;; ++position) {
      const std::string entry = RequestEnvironmentEntry(position);
      if (entry.empty()) return;
      // Positions are 16-bit: an entry beyond 32767 is an overflow, an end right after it is not.
      ToInt16(position);
      // Find counts from 1 and gives 0 for no match: in "HTTP_HOST=a" equals is 10, so the name is
      // the first 9 characters and the value starts at 11.
      const std::int16_t equals = Find(entry, "=");
      if (equals == 0) return;
      const std::string_view name = Left(entry, equals - 1);
      const std::string_view value = Mid(entry, equals + 1);
      // The row is stored before the value is parsed, so it is already in the table if SetVariable
      // fails on a malformed number.
      StoreHeader(name, value);
      SetVariable(name, value);
    }
  });
}

std::optional<std::string> RequestVariable(std::string_view name) {
  const auto rows = std::span(State.Headers).first(static_cast<std::size_t>(State.HeaderCount));
  const auto found = std::find_if(rows.begin(), rows.end(), [&](const HeaderEntry& row) {
    // Only the row's name is upper-cased, so callers must pass name in upper case. The first
    // matching row wins.
    return UpperCase(row.Name) == name;
  });
  if (found == rows.end()) return std::nullopt;
  return found->Value;
}

void StoreHeader(std::string_view name, std::string_view value) {
  Trap("StoreHeader", [&] {
    HeaderEntry& row = AddRow(State.Headers, State.HeaderCount);
    row.Name = name;
    row.Value = value;
  });
}

void WebSiteAccept() {
  Trap("WebSiteAccept", [] {
    // Accept still holds the file's name here, so the lines must be read before it is cleared.
    const std::vector<std::string> lines = platform::ReadTextLines(State.Variables.Accept);
    std::string& accept = State.Variables.Accept;
    accept.clear();
    for (const std::string& line : lines) {
      accept = accept.empty() ? line : accept + ", " + line;
    }
  });
}

void ParseAcceptInfo() {
  Trap("ParseAcceptInfo", [] {
    std::string_view rest = State.Variables.Accept;
    while (!rest.empty()) {
      // For "text/html;q=0.5, image/png" the first pass stores "text/html" with "q=0.5", and the
      // second stores "image/png" with the default "Yes".
      rest = Trim(rest, " ");
      std::string_view item = rest;
      if (const std::int16_t comma = Find(rest, ","); comma != 0) {
        item = Left(rest, comma - 1);
        // rest is a view into Accept, which must stay unchanged during the loop. After "a," it is
        // empty and the loop ends, while "a,,b" yields a row with an empty range in the middle.
        rest = Mid(rest, comma + 1);
      } else {
        rest = {};
      }
      std::string_view range = item;
      std::string_view parameters = "Yes";
      if (const std::int16_t semicolon = Find(item, ";"); semicolon != 0) {
        range = Left(item, semicolon - 1);
        parameters = Mid(item, semicolon + 1);
      }
      AcceptEntry& row = AddRow(State.AcceptList, State.AcceptCount);
      row.MediaRange = Trim(range, " ");
      row.Parameters = Trim(parameters, " ");
    }
  });
}
