#include "cgi/temp_store.h"

#include <memory>

#include "cgi/checked.h"
#include "cgi/error_trap.h"
#include "cgi/request_state.h"
#include "cgi/table.h"

namespace {
// The store's part of the request state, which RequestState::Reset resets through ResetTempStore.
struct TempStore {
  std::string Dir;
  std::int16_t Counter = 0;
  std::string CurrentPath;
  platform::Handle CurrentFile = -1;
  std::unique_ptr<platform::Hash> Digest;  // of the current file, when one is wanted
};
TempStore store;

// The name of temporary file number counter in the temporary directory.
std::string TempFileName(std::int16_t counter) {
  return platform::JoinPath(store.Dir, "uldr" + std::to_string(counter) + ".tmp");
}
}  // namespace

void ResetTempStore() { store = TempStore{}; }

const std::string& CurrentTempPath() { return store.CurrentPath; }

std::int16_t TempCounter() { return store.Counter; }

void PrepareTempDirectory() {
  const std::string candidate = platform::TempDirectoryFor(State.Variables.ProgramPath);
  bool found = false;
  try {
    found = platform::EntryExists(candidate);
  } catch (const Failure&) {
    // Path not found, or any other failed lookup, counts as nothing found.
  }
  if (!found) {
    try {
      platform::CreateDirectory(candidate);
    } catch (const Failure&) {
      // A directory that cannot be made shows when the first temporary file cannot be.
    }
  }
  store.Dir = candidate;
  store.Counter = 0;
}

void MakeTempFile(bool digest) {
  store.Digest = digest ? std::make_unique<platform::Hash>(platform::HashKind::Sha256) : nullptr;
  Trap("MakeTempFile", [] {
    for (;;) {
      const std::string name = TempFileName(store.Counter);
      bool taken = false;
      try {
        taken = platform::EntryExists(name);
      } catch (const Failure& f) {
        if (f.number() != failure::kPathNotFound) throw;
      }
      if (!taken) {
        try {
          store.CurrentPath = name;
          store.CurrentFile = platform::CreateNewFile(name);
          store.Counter = Add16(store.Counter, 1);
          return;
        } catch (const Failure& f) {
          // The name appeared since the test: another request took it.
          if (f.number() != failure::kFileAlreadyExists) throw;
        }
      }
      store.Counter = Add16(store.Counter, 1);
    }
  });
}

void StoreFileFields(std::string_view fieldName, std::string_view clientPath,
                     std::string_view fileName, std::string_view mimeType,
                     std::string_view mimeSubtype, std::string_view tempPath, std::int32_t size,
                     std::string_view sha256, std::string_view identifiedType) {
  Trap("StoreFileFields", [&] {
    FileField& row = AddRow(State.FileFields, State.FileCount);
    row.FieldName = fieldName;
    row.TempPath = tempPath;
    row.Size = size;
    row.MimeType = mimeType;
    row.MimeSubtype = mimeSubtype;
    row.ClientPath = clientPath;
    row.FileName = fileName;
    row.Sha256 = sha256;
    row.IdentifiedType = identifiedType;
  });
}

void WriteTempChunk(std::string_view chunk) {
  if (chunk.empty()) return;
  platform::WriteFile(store.CurrentFile, chunk);
  if (store.Digest) store.Digest->Add(chunk);
}

std::string CloseTempFile() {
  platform::CloseFile(store.CurrentFile);
  store.CurrentFile = -1;
  const std::unique_ptr<platform::Hash> digest = std::move(store.Digest);
  return digest ? digest->Finish() : std::string();
}

std::string FileNameOf(std::string_view clientPath) {
  const auto last = clientPath.find_last_of(":\\/");
  return std::string(last == std::string_view::npos ? clientPath : clientPath.substr(last + 1));
}
