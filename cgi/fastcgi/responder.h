// The program as a FastCGI responder: started by a process manager with a listening end as its
// standard input, it answers the requests of each connection one after the other in one process.
#pragma once

#include "cgi/lifecycle.h"

// Accepts connections on standard input and answers every request with app, each from the one
// reset of the request state, until a termination signal ends the process. A request that ends
// on the error page or a refusal ends itself alone. A connection that breaks the protocol is
// closed with a line on standard error; a listener that cannot accept ends the process with 1.
[[noreturn]] void ServeFastCgi(const Application& app);
