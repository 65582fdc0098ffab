// The uploaded-file store: the temporary directory, the temporary files and the FileFields rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Sets the temporary directory (created one level deep when missing, reporting nothing) and
// the counter of temporary files to 0.
void PrepareTempDirectory();
// Creates the next free uldrN.tmp exclusively, open for writing as the current temporary file;
// with digest, the SHA-256 of what is written to it is computed as it is written.
void MakeTempFile(bool digest = false);
// The current temporary file's path, and the number that the next one tries.
const std::string& CurrentTempPath();
std::int16_t TempCounter();
// The store as a fresh process has it; part of the one reset of the request state.
void ResetTempStore();
// Appends one FileFields row.
void StoreFileFields(std::string_view fieldName, std::string_view clientPath,
                     std::string_view fileName, std::string_view mimeType,
                     std::string_view mimeSubtype, std::string_view tempPath, std::int32_t size,
                     std::string_view sha256 = {}, std::string_view identifiedType = {});

// Writes a chunk to the current temporary file in one write; the decoder joins its chunks, so that
// a large file takes few writes.
void WriteTempChunk(std::string_view chunk);
// Closes the current temporary file; returns the SHA-256 of its bytes when MakeTempFile computed
// one, else empty text.
std::string CloseTempFile();

// The part of a client path after its last ":", "\" or "/".
std::string FileNameOf(std::string_view clientPath);
