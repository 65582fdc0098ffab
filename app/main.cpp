// The program: one CGI request (or one command-line hand-off) answered by the upload application.
#include "app/cgi_main.h"
#include "app/resumable/handlers.h"
#include "cgi/lifecycle.h"
#include "platform/platform.h"

int main() {
  platform::PrepareProcess();
  RunRequest({.Main = CGI_Main, .Intercept = InterceptResumable});
}
