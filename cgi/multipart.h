// Decoding of a multipart/form-data body as it streams in through the 30,000-byte buffer.
#pragma once

#include <cstdint>
#include <string>

// Decodes the whole body into FormFields and FileFields.
void DecodeMultiPart();
// The decoder's working state as a fresh process has it; part of the one reset of the request
// state.
void ResetDecoder();
// The boundary parameter: everything after "boundary=" in ContentType. Spelled this way on
// purpose: the name is the error page's label.
std::string GetBoundryString();
// Tops InputBuffer up from standard input with one read of at most what fits and is left.
void FillBuffer();
// A plain part; c is the position of the first CR LF in InputBuffer.
void DecodeMultiPartField(std::int16_t c);
// A file part; s is the position of the first ";" in InputBuffer.
void DecodeMultiPartFile(std::int16_t s);
