// The uploaded-file store: the temporary directory, the temporary files and the FileFields rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Sets the temporary directory (created one level deep when missing, reporting nothing) and
// the counter of temporary files to 0.
void PrepareTempDirectory();
// Creates the next free uldrN.tmp exclusively, open for writing as the current temporary file.
void MakeTempFile();
// The current temporary file's path, and the number that the next one tries.
const std::string& CurrentTempPath();
std::int16_t TempCounter();
// The store as a fresh process has it; part of the one reset of the request state.
void ResetTempStore();
// Appends one FileFields row.
void StoreFileFields(std::string_view fieldName, std::string_view clientPath,
                     std::string_view fileName, std::string_view mimeType,
                     std::string_view mimeSubtype, std::string_view tempPath, std::int32_t size);

// Writes a chunk to the current temporary file in one write; the decoder joins its chunks, so that
// a large file takes few writes.
void WriteTempChunk(std::string_view chunk);
// Closes the current temporary file.
void CloseTempFile();

// The part of a client path after its last ":", "\" or "/".
std::string FileNameOf(std::string_view clientPath);
