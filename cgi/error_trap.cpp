/*
 * Turns the exception in flight into a Failure, and a Failure into its log record and the error
 * page: what HandledFailure returns is what the traps pass to ReportFailure.
 */
#include "cgi/error_trap.h"

#include <new>
#include <stdexcept>
#include <string>

#include "cgi/output.h"
#include "cgi/request_log.h"
#include "cgi/request_state.h"

void ReportFailure(std::optional<std::string_view> label, const Failure& failure) {
  if (label) State.ErrorProc = *label;
  RecordError(failure);
  State.ErrorInfo += "Error: " + std::to_string(failure.number()) + " - " + failure.description();
  State.ErrorInfo = "<li>Function: " + State.ErrorProc + "<li>" + State.ErrorInfo + "</ul>";
  SendErrorPage(State.ErrorInfo);
}

Failure HandledFailure() {
  try {
    // With no exception in flight this would call std::terminate.
    throw;
  } catch (const Failure& failure) {
    return failure;
  } catch (const std::bad_alloc&) {
    return Failure(failure::kOutOfMemory);
  } catch (const std::length_error&) {
    return Failure(failure::kOutOfMemory);
  }
}
