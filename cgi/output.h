// Everything the program writes to the web server passes through these four procedures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Writes line + CR LF to standard output in one write; the outcome is not examined.
void Send(std::string_view line);
// Writes the response header (the HTML content type) once per process; later calls do nothing.
void SendHeader();
// Writes the given header lines, each ended with CR LF, then the empty line, unless a header was
// sent already; afterwards the header counts as sent.
void SendHeaderLines(const std::vector<std::string>& lines);
// Writes the error page with info on its fourth line, removes the files this process made and
// ends the process.
[[noreturn]] void SendErrorPage(std::string_view info);
