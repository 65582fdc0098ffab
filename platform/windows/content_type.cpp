// Content identification is not offered on Windows. The system's own facility, urlmon's
// FindMimeFromData, knows a few dozen types and names some of them unlike everyone else
// (image/x-png, image/pjpeg), so a rule written as image/png would not hold there; the settings
// reader refuses the setting on Windows instead.
#include "platform/platform.h"

namespace platform {

bool CanIdentifyContentType() { return false; }

std::string IdentifyContentType(std::string_view) {
  throw Failure(failure::kPathFileAccessError,
                "content identification is not available on Windows");
}

}  // namespace platform
