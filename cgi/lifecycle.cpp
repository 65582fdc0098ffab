#include "cgi/lifecycle.h"

#include "cgi/environment.h"
#include "cgi/error_trap.h"
#include "cgi/fastcgi/request_io.h"
#include "cgi/multipart.h"
#include "cgi/output.h"
#include "cgi/request_end.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"
#include "cgi/settings.h"
#include "cgi/step_label.h"
#include "cgi/text.h"
#include "cgi/urlencoded.h"

namespace {
[[noreturn]] void EndUnhandled() {
  RecordOutcome("unhandled");
  EndRequest(0);
}

[[noreturn]] void EndUnhandledMethod() {
  SendHeader();
  Send("Unhandled method");
  EndUnhandled();
}

void DispatchPost() {
  const std::string& type = State.Variables.ContentType;
  if (LowerCase(type) == "application/x-www-form-urlencoded") {
    GetURLEncodedInut();
  } else if (Left(type, 20) == "multipart/form-data;") {
    DecodeMultiPart();
  } else {
    SendHeader();
    Send("<html><body>Unhandled content type:<br>");
    Send(HtmlEscape(type) + "</body></html>");
    EndUnhandled();
  }
}
}  // namespace

void Initialize(std::optional<int> (*intercept)()) {
  State.InputHandle = RequestInput();
  State.OutputHandle = RequestOutput();
  Trap("Initialize", [intercept] {
    // The settings come first, so that a failure of the environment is logged as they ask; an
    // unusable file is reported once the environment is in, so that its log line names the
    // method and the client.
    const std::optional<Failure> unusable = ReadSettings();
    GetEnvironmentVariables();
    if (unusable) ReportFailure("ReadSettings", *unusable);
    State.Variables.ProgramPath =
        platform::JoinPath(platform::ProgramDir(), platform::BaseName() + ".exe");
    // The WebSite server passes HTTP_ACCEPT as the name of a file of media types, one a line,
    // instead of the list itself.
    if (LowerCase(State.Variables.ServerSoftware).find("website") != std::string::npos) {
      WebSiteAccept();
    }
    ParseAcceptInfo();
    const std::string method = LowerCase(State.Variables.RequestMethod);
    // Only a command line comes without a method: a FastCGI request without one would hand off
    // the responder's own arguments.
    if (method.empty() && RequestConnection()) EndUnhandledMethod();
    if (const std::optional<int> status = intercept ? intercept() : std::nullopt) {
      EndRequest(*status);
    }
    if (method == "get") {
      ParseQueryString(State.Variables.QueryString);
    } else if (method == "post") {
      DispatchPost();
    } else if (!method.empty()) {
      EndUnhandledMethod();
    }
  });
}

void DeleteTemporaryFiles() {
  StepLabel cleanUp("main - deleting temporary files");
  while (State.FileCount > 0) {
    const FileField& row = State.FileFields[static_cast<std::size_t>(State.FileCount) - 1];
    if (!row.ClientPath.empty()) {
      RunStep("main - delete file " + row.TempPath + "<br>",
              [&] { platform::DeleteFile(row.TempPath); });
    }
    --State.FileCount;
  }
}

void RunRequest(const Application& app) {
  ResetRequestState();
  Trap(std::nullopt, [&] {
    Initialize(app.Intercept);
    RunStep("main - call CGI_Main", app.Main);
    RunStep("main - Ensuring all files closed", platform::CloseAllFiles);
    DeleteTemporaryFiles();
    State.ErrorProc = "main - end";
  });
  EndRequest(0);
}
