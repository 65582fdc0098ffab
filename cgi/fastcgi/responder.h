// The program as a FastCGI responder: started by a process manager with a listening end as its
// standard input, it answers the requests of each connection one after the other in one process.
#pragma once

#include "cgi/lifecycle.h"

// Accepts connections on standard input and answers every request with app, each from the one
// reset of the request state and back to it however the request leaves, until a termination
// signal ends the process. A request that ends on the error page or a refusal ends itself alone.
// A connection that breaks the protocol or stalls for [fastcgi] Timeout is closed with a line on
// standard error; so is an accept that fails for a while, which is tried again every second. A
// listener that cannot accept at all ends the process with 1. With PARCELGATE_RESPONDERS set, the
// process manages workers that do all this instead (cgi/fastcgi/pool.h).
[[noreturn]] void ServeFastCgi(const Application& app);
