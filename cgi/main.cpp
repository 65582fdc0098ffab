/*
 * Prepares the process first, then leaves everything else to RunRequest.
 */
#include "cgi/lifecycle.h"
#include "platform/platform.h"

int main() {
  platform::PrepareProcess();
  RunRequest();
}
