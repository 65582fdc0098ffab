// The parts of the platform layer that are the same on every system.
#include "platform/platform.h"

namespace platform {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += kSeparator;
  path.append(name);
  return path;
}

std::string CompanionCommandLine(std::string_view scriptPath, std::string_view name,
                                 std::string_view key) {
  std::string line = "cscript.exe \"";
  line.append(scriptPath).append("\" \"").append(name).append("\" ").append(key);
  return line;
}

}  // namespace platform
