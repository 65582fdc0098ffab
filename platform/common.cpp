// The parts of the platform layer that are the same on every system.
#include <algorithm>
#include <utility>

#include "platform/platform.h"

namespace platform {
namespace {
// The files opened through CreateNewFile and not yet closed.
std::vector<Handle>& OpenFiles() {
  static std::vector<Handle> files;
  return files;
}
}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += kSeparator;
  path.append(name);
  return path;
}

std::string ProgramDir() {
  const std::string& path = ExecutablePath();
  const auto separator = path.rfind(kSeparator);
  return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

std::string BaseName() {
  const std::string& path = ExecutablePath();
  std::string name = path.substr(path.rfind(kSeparator) + 1);
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

std::optional<std::string> ReadFileIfFound(const std::string& path, std::int64_t maxBytes) {
  std::optional<FoundFile> found = ReadFoundFile(path, maxBytes);
  if (!found) return std::nullopt;
  const bool tooLong = static_cast<std::int64_t>(found->content.size()) > maxBytes;
  if (!found->regular || tooLong) {
    throw Failure(
        failure::kPathFileAccessError,
        std::string(failure::Description(failure::kPathFileAccessError)),
        tooLong ? "longer than " + std::to_string(maxBytes) + " bytes" : "not a regular file");
  }
  return std::move(found->content);
}

std::vector<std::string> ReadTextLines(const std::string& path) {
  const std::string content = ReadWholeFile(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string DriveTempDirectory(std::string_view programPath) {
  // The drive is found by a 16-bit character position, which overflows on a path without one.
  const auto colon = programPath.find(':');
  if (colon == std::string_view::npos || colon >= 32767) throw Failure(failure::kOverflow);
  return std::string(programPath.substr(0, colon + 1)) + "\\temp";
}

std::string CompanionCommandLine(std::string_view scriptPath, std::string_view name,
                                 std::string_view key) {
  std::string line = "cscript.exe \"";
  line.append(scriptPath).append("\" \"").append(name).append("\" ").append(key);
  return line;
}

std::string FreshName(std::string_view path) {
  static unsigned counter = 0;
  return std::string(path) + "." + std::to_string(ProcessId()) + "." + std::to_string(counter++) +
         ".tmp";
}

Handle CreateNewFile(const std::string& path) {
  const Handle file = CreateSystemFile(path);
  OpenFiles().push_back(file);
  return file;
}

void CloseFile(Handle file) {
  auto& files = OpenFiles();
  files.erase(std::remove(files.begin(), files.end(), file), files.end());
  CloseSystemFile(file);
}

void CloseAllFiles() {
  for (Handle file : OpenFiles()) {
    try {
      CloseSystemFile(file);
    } catch (const Failure&) {
      // A clean-up: a file that will not close has nobody left to be reported to.
    }
  }
  OpenFiles().clear();
}

bool IsPaddedBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  const auto kept = text.find_last_not_of('=');
  const std::size_t padding = kept == std::string_view::npos ? text.size() : text.size() - kept - 1;
  if (padding > 2) return false;
  text.remove_suffix(padding);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!std::all_of(text.begin(), text.end(),
                   [&](char c) { return kAlphabet.find(c) != std::string_view::npos; })) {
    return false;
  }
  // The bits of the last digit that padding leaves over are zero, as an encoder writes them:
  // libraries differ on other texts, so none is taken.
  const std::size_t spare = padding == 0 ? 0 : (padding == 1 ? 3 : 15);
  return text.empty() || (kAlphabet.find(text.back()) & spare) == 0;
}

}  // namespace platform
