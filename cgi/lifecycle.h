// The life of one request: start-up, dispatch, the application, clean-up.
#pragma once

// Captures the request and decodes its body; writes the page of an unhandled method or content
// type and ends the process there.
void Initialize();
// Deletes the temporary file of every FileFields row that has one, last row first.
void DeleteTemporaryFiles();
// The whole request, from the error context to the end of the process.
[[noreturn]] void RunRequest();
