#include "app/pages.h"

#include <string>
#include <string_view>

#include "cgi/output.h"
#include "platform/platform.h"

namespace {
constexpr std::string_view kFormPage =
    "<HTML><HEAD><TITLE>Parcelgate</TITLE></HEAD><BODY>\r\n"
    "<CENTER><H2>Parcelgate</H2></CENTER>\r\n"
    "<FORM method='POST' enctype='multipart/form-data'>\r\n"
    "<TABLE>\r\n"
    "<TR><TD>File to upload:&nbsp;&nbsp;</TD><TD><INPUT type=file name=filename></TD></TR>\r\n"
    "<TR><TD><INPUT type=submit value=Upload></TD><TD>&nbsp;</TD></TR>\r\n"
    "</TABLE></FORM></BODY></HTML>\r\n";

constexpr std::string_view kSuccessPage =
    "<HTML><HEAD><TITLE>Parcelgate</TITLE></HEAD><BODY>\r\n"
    "<CENTER><H2>Parcelgate</H2></CENTER>\r\n"
    "<P>Parcelgate succeeded.</BODY></HTML>\r\n";

// The path of the page file, written with defaultContent first when missing.
std::string PageFile(std::string_view extension, std::string_view defaultContent) {
  const std::string dir = platform::ProgramDir();
  const std::string base = platform::BaseName();
  const std::string path = platform::JoinPath(dir, base + std::string(extension));
  if (!platform::FileExists(path)) {
    try {
      platform::WriteFileAtomically(
          platform::JoinPath(dir, platform::PageFileBaseName(base) + std::string(extension)),
          defaultContent);
    } catch (const Failure&) {
      // Another first request may have put the page in place meanwhile (a file system that will
      // not replace a file someone is reading refuses the second): then that page is served.
      if (!platform::FileExists(path)) throw;
    }
  }
  return path;
}

// The page file is read whole before anything is sent, so a failure leaves the response clean.
void ServePage(std::string_view extension, std::string_view defaultContent) {
  const std::string content = platform::ReadWholeFile(PageFile(extension, defaultContent));
  SendHeader();
  Send(content);
}
}  // namespace

void ServeFormPage() { ServePage(".htm", kFormPage); }

void ServeSuccessPage() { ServePage(".html", kSuccessPage); }

void WriteMissingSuccessPage() { PageFile(".html", kSuccessPage); }
