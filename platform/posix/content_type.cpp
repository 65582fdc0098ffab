// Content identification from a file's first bytes, with libmagic and the system's database.
#include <magic.h>

#include <string>

#include "platform/posix/internal.h"

namespace platform {
namespace {

// MAGIC_MIME_TYPE: the media type alone, without a charset. The other flags keep libmagic's
// parsers of hostile structure out, where the database's own rules still name the type:
// MAGIC_NO_CHECK_COMPRESS never unpacks compressed data (a bomb, or an external decompressor
// that libmagic would fork) and still names gzip, xz, bzip2 and zstd themselves;
// MAGIC_NO_CHECK_CDF skips the walk of an OLE2 file's sector chains, while the database still
// names Word, Excel and PowerPoint 97-2003 files by their class identifiers. The ELF check
// needs a file descriptor and never runs on a buffer, so it needs no flag.
constexpr int kFlags = MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_CDF;

// The page shows the standard description; the operator's log gets libmagic's own message.
Failure MagicFailure(magic_t cookie) {
  const char* message = magic_error(cookie);
  return Failure(failure::kPathFileAccessError,
                 std::string(failure::Description(failure::kPathFileAccessError)),
                 message ? message : "libmagic gave no message");
}

// The system's database (Debian's libmagic-mgc) with the machine's own additions. Named, where
// libmagic's default would also read ~/.magic.mgc, whose rules win: the web server's account, or
// a MAGIC variable in its environment, would then decide what a file is.
constexpr const char* kDatabase = "/etc/magic:/usr/share/misc/magic";

// The cookie with the system's database, loaded once and kept for the process's life,
// since a resident FastCGI process identifies many files. A database that cannot be loaded is
// tried again on the next call.
class Magic {
 public:
  Magic() : cookie_(magic_open(kFlags)) {
    if (!cookie_) throw Failure(failure::kOutOfMemory);
    if (magic_load(cookie_, kDatabase) != 0) {
      const Failure loadFailure = MagicFailure(cookie_);
      magic_close(cookie_);
      throw loadFailure;
    }
  }
  ~Magic() { magic_close(cookie_); }
  Magic(const Magic&) = delete;
  Magic& operator=(const Magic&) = delete;

  std::string Identify(std::string_view head) {
    // An empty view may hold no pointer at all, which libmagic is not promised to take.
    const char* type = magic_buffer(cookie_, head.empty() ? "" : head.data(), head.size());
    if (!type) throw MagicFailure(cookie_);
    std::string lower(type);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }

 private:
  magic_t cookie_;
};

}  // namespace

bool CanIdentifyContentType() { return true; }

std::string IdentifyContentType(std::string_view head) {
  static Magic magic;
  return magic.Identify(head);
}

}  // namespace platform
