#include "cgi/request_state.h"

RequestState State;

void RequestState::Reset() { *this = RequestState{}; }

void ResetRequestState() {
  platform::CloseAllFiles();
  platform::RemoveRegisteredFiles();
  platform::ReleaseTermination();
  State.Reset();
}
