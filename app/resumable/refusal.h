// A request of the protocol that the program turns down: its status, message and extra headers.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct Refusal {
  int status;
  std::string message;
  std::vector<std::string> headers;
};

// Ends the handling of the request with that answer; nothing of the upload changes after it.
[[noreturn]] inline void Refuse(int status, std::string message,
                                std::vector<std::string> headers = {}) {
  throw Refusal{status, std::move(message), std::move(headers)};
}
