// The one way a request ends, wherever it ends: after its answer, a refusal, the error page or an
// unhandled method or content type.
#pragma once

// Writes the request's log line, removes the files that must not outlive it, reads and drops
// the body it did not read (so that the server can hand the whole body over and the answer
// reaches the client; cgi/body_input.h), then ends the process with status.
[[noreturn]] void EndRequest(int status);
