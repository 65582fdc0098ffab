// The one process-wide request state: everything a request carries from start-up to exit.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cgi/input_buffer.h"
#include "cgi/request_log.h"
#include "cgi/settings.h"
#include "platform/platform.h"

struct RequestVariables {
  std::string ServerSoftware;
  std::string ServerName;
  std::int32_t ServerPort = 0;  // any TCP port, 0 to 65535
  std::string ServerProtocol;
  std::string GatewayInterface;
  std::string RequestMethod;
  bool KeepAlive = false;
  std::string PathInfo;
  std::string PathTranslated;
  std::string ProgramPath;
  std::string QueryString;
  std::string Referer;
  std::string UserAgent;
  std::string Host;
  std::string RemoteAddr;
  std::string ContentType;
  std::int32_t ContentLength = 0;
  std::string Accept;
  std::string SearchPath;
  std::string SystemRoot;
  std::string AcceptLanguage;
};

struct HeaderEntry {
  std::string Name;
  std::string Value;
};

struct AcceptEntry {
  std::string MediaRange;
  std::string Parameters;
};

struct FormField {
  std::string Name;
  std::string Value;
};

struct FileField {
  std::string FieldName;
  std::string TempPath;
  std::int32_t Size = 0;
  std::string MimeType;
  std::string MimeSubtype;
  std::string ClientPath;
  std::string FileName;
  std::string Sha256;          // the raw digest, when something needs it
  std::string IdentifiedType;  // the type its content identifies, when something needs it
};

struct RequestState {
  // Error context: ErrorProc is "main" until main's first step names another.
  std::string ErrorProc = "main";
  std::string ErrorInfo;
  bool HeaderSent = false;
  bool ErrorPageStarted = false;

  platform::Handle InputHandle = 0;
  platform::Handle OutputHandle = 1;

  RequestVariables Variables;

  // The 1-based tables; a count decides how many rows are live.
  std::vector<HeaderEntry> Headers;
  std::int16_t HeaderCount = 0;
  std::vector<AcceptEntry> AcceptList;
  std::int16_t AcceptCount = 0;
  std::vector<FormField> FormFields;
  std::int16_t FieldCount = 0;
  // The FormFields row of each name, made anew whenever the table is.
  std::unordered_map<std::string, std::size_t> FieldRowOfName;
  std::vector<FileField> FileFields;
  std::int16_t FileCount = 0;

  // The body as it streams in: the decoders', the drain's and the resumable mode's. The multipart
  // decoder's own working state is cgi/multipart.cpp's, the temporary files' cgi/temp_store.cpp's;
  // Reset resets them too.
  InputBufferStore InputBuffer;

  // What the operator's log line tells.
  RequestRecord Record;

  // The site's settings, read at the start of the request.
  ::Settings Settings;

  // Every member as a freshly started process has it: what a request left (rows, buffered
  // bytes, the error context, handles) is gone.
  void Reset();
};

extern RequestState State;

// The one reset before each request: the state as a freshly started process has it, and what a
// request may have left in the platform's registers after an end that skipped its clean-up (the
// error page, a refusal): files still open are closed, files registered for removal removed, and
// a held termination lifted, which ends the process now should a signal have come meanwhile.
void ResetRequestState();
