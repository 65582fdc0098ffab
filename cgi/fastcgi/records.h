// The FastCGI records and name-value pairs, as bytes: decoded with every length checked against
// what is there, encoded with every length checked against what the field holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fastcgi {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxContent = 65535;

enum RecordType : std::uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
  kData = 8,
  kGetValues = 9,
  kGetValuesResult = 10,
  kUnknownType = 11,
};

enum ProtocolStatus : std::uint8_t {
  kRequestComplete = 0,
  kCantMpxConn = 1,
  kOverloaded = 2,
  kUnknownRole = 3,
};

inline constexpr std::uint16_t kResponder = 1;
inline constexpr std::uint8_t kKeepConn = 1;

struct Header {
  std::uint8_t type = 0;
  std::uint16_t requestId = 0;
  std::uint16_t contentLength = 0;
  std::uint8_t paddingLength = 0;
};

// The header in the first kHeaderSize bytes of bytes (at least that many); failure 5 for a
// version other than 1.
Header DecodeHeader(std::string_view bytes);

struct BeginRequest {
  std::uint16_t role = 0;
  bool keepConnection = false;
};
// The body of a BEGIN_REQUEST record; failure 5 unless it is 8 bytes.
BeginRequest DecodeBeginRequest(std::string_view content);

// Appends one record of type for requestId, padded to a multiple of 8 bytes; content is at most
// kMaxContent bytes.
void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t requestId,
                  std::string_view content);
// Appends bytes as records of type in pieces of at most kMaxContent; nothing for no bytes.
void AppendStream(std::string& out, std::uint8_t type, std::uint16_t requestId,
                  std::string_view bytes);
// The body of an END_REQUEST record.
std::string EndRequestBody(std::uint32_t appStatus, std::uint8_t protocolStatus);
// The body of an UNKNOWN_TYPE record.
std::string UnknownTypeBody(std::uint8_t type);

struct Pair {
  std::string name;
  std::string value;
  bool operator==(const Pair&) const = default;
};
// The name-value pairs of a PARAMS stream or a GET_VALUES record. A length takes 1 byte below
// 128 and 4 bytes (high bit set, 31 bits of length) otherwise; failure 5 when a length or its
// bytes run past the end.
std::vector<Pair> DecodePairs(std::string_view bytes);
// Appends one pair; a name or value of 2^31 bytes or more is failure 6.
void AppendPair(std::string& out, std::string_view name, std::string_view value);

// The GET_VALUES_RESULT body for a GET_VALUES body: one request at a time on one connection, so
// FCGI_MAX_CONNS and FCGI_MAX_REQS are 1 and FCGI_MPXS_CONNS is 0. Each known name asked is
// answered once, in that order, however often it is asked, so that the answer always fits a
// record; other names are left out, and so is whatever follows a pair that runs past the end.
std::string GetValuesResult(std::string_view request);

}  // namespace fastcgi
