// Everything the program writes to the web server passes through these three procedures.
#pragma once

#include <string_view>

// Writes line + CR LF to standard output in one write; the outcome is not examined.
void Send(std::string_view line);
// Writes the response header once per process; later calls do nothing.
void SendHeader();
// Writes the error page with info on its fourth line, removes the files this process made and
// ends the process.
[[noreturn]] void SendErrorPage(std::string_view info);
