/*
 * Holds State and returns it to its start values, after closing and removing files left over.
 */
#include "cgi/request_state.h"

#include "cgi/multipart.h"
#include "cgi/temp_store.h"

RequestState State;

void RequestState::Reset() {
  *this = RequestState{};
  ResetDecoder();
  ResetTempStore();
}

void ResetRequestState() {
  platform::CloseAllFiles();
  platform::RemoveRegisteredFiles();
  platform::ReleaseTermination();
  State.Reset();
}
