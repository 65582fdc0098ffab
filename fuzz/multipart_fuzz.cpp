// Multipart decoding through the real decoder: an input is a content type, a line feed and the
// body, which standard input delivers. After each input: every row that names a temporary file
// has it on disk with exactly Size bytes, and once the request ends no temporary file is left.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cgi/lifecycle.h"
#include "cgi/multipart.h"
#include "cgi/request_state.h"
#include "fuzz/fuzz_request.h"

namespace {
namespace fs = std::filesystem;

fs::path& ScratchDir() {
  static fs::path dir;
  return dir;
}

void RemoveScratchDir() {
  std::error_code ignored;
  fs::remove_all(ScratchDir(), ignored);
}

void CheckRows() {
  for (std::int16_t i = 0; i < State.FileCount; ++i) {
    const FileField& row = State.FileFields[static_cast<std::size_t>(i)];
    if (row.ClientPath.empty()) {
      fuzz::Require(row.TempPath.empty() && row.Size == 0, "a row without a file names one");
      continue;
    }
    std::error_code error;
    const auto size = fs::file_size(row.TempPath, error);
    fuzz::Require(!error, "a row's temporary file is missing");
    fuzz::Require(size == static_cast<std::uintmax_t>(row.Size),
                  "a temporary file differs from Size");
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/parcelgate-fuzz-XXXXXX";
  fuzz::Require(mkdtemp(pattern.data()) != nullptr, "scratch temporary directory");
  ScratchDir() = pattern;
  setenv("TMPDIR", pattern.c_str(), 1);
  atexit(RemoveScratchDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view body = input.substr(newline + 1);
  fuzz::ResetRequest();
  fuzz::LoadStandardInput(body);
  State.Variables.ContentType = input.substr(0, newline);
  State.Variables.ContentLength = static_cast<std::int32_t>(body.size());
  if (!fuzz::EndsRequest(DecodeMultiPart)) {
    CheckRows();
    const bool ended = fuzz::EndsRequest([] {
      platform::CloseAllFiles();
      DeleteTemporaryFiles();
    });
    fuzz::Require(!ended, "the clean-up of a decoded request failed");
  }
  fuzz::Require(fs::is_empty(ScratchDir()), "a temporary file outlived its request");
  return 0;
}
