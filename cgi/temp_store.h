// The uploaded-file store: the temporary directory, the temporary files and the FileFields rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Sets TempDir (created one level deep when missing, reporting nothing) and TempCounter to 0.
void PrepareTempDirectory();
// Creates the next free uldrN.tmp exclusively, open for writing as CurrentTempFile.
void MakeTempFile();
// Appends one FileFields row.
void StoreFileFields(std::string_view fieldName, std::string_view clientPath,
                     std::string_view fileName, std::string_view mimeType,
                     std::string_view mimeSubtype, std::string_view tempPath, std::int32_t size);

// Writes a chunk to CurrentTempFile in one write; the decoder joins its chunks, so that a large
// file takes few writes.
void WriteTempChunk(std::string_view chunk);
// Closes CurrentTempFile.
void CloseTempFile();

// The part of a client path after its last ":", "\" or "/".
std::string FileNameOf(std::string_view clientPath);
