// The life of one request: start-up, dispatch, the application, clean-up.
#pragma once

#include <optional>

// What an application hands the request layer: the procedure that answers a decoded request.
struct Application {
  void (*Main)();
  // Optional: runs once the settings and the environment are read, before the method is
  // dispatched; the exit status when it has answered the request, which then ends.
  std::optional<int> (*Intercept)() = nullptr;
};

// Captures the request into a fresh request state and decodes its body; writes the page of an
// unhandled method or content type and ends the process there, as it does after an intercept
// that answered the request.
void Initialize(std::optional<int> (*intercept)() = nullptr);
// Deletes the temporary file of every FileFields row that has one, last row first.
void DeleteTemporaryFiles();
// The whole request, from a fresh request state to the end of the process, with app.Main as the
// step "main - call CGI_Main".
[[noreturn]] void RunRequest(const Application& app);
