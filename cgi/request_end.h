// The one way a request ends, wherever it ends: after its answer, a refusal, the error page or an
// unhandled method or content type.
#pragma once

// What a request of the FastCGI responder ends with in place of the end of the process: thrown
// by EndRequest, caught by the responder's loop, which goes on with the next request. It is no
// Failure, so that no trap takes it for one.
struct RequestEnded {
  int status = 0;
};

// Writes the request's log line (a FastCGI request that the web server aborted is logged as
// "aborted"), removes the files that must not outlive it, lifts a held termination (which ends
// the process now should a signal have come), reads and drops the body it did not read (so that
// the server can hand the whole body over and the answer reaches the client; cgi/body_input.h),
// then ends with status: the process of a CGI request. Over a FastCGI connection the request
// alone ends: END_REQUEST with status goes out before the termination is lifted and the body
// drained, and RequestEnded is thrown after it.
[[noreturn]] void EndRequest(int status);
