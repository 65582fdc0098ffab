// The program: one CGI request (or one command-line hand-off) answered by the upload application,
// or, started with a listening end as standard input, every request of a FastCGI server.
#include "app/cgi_main.h"
#include "app/resumable/handlers.h"
#include "cgi/fastcgi/responder.h"
#include "cgi/lifecycle.h"
#include "platform/platform.h"

int main() {
  platform::PrepareProcess();
  const Application app{.Main = CGI_Main, .Intercept = InterceptResumable};
  if (platform::StandardInputIsListener()) ServeFastCgi(app);
  RunRequest(app);
}
