#include "cgi/request_state.h"

#include "cgi/multipart.h"
#include "cgi/temp_store.h"

RequestState State;

void RequestState::Reset() {
  // The input block outlives the request: a resident process reads each body into the one block
  // rather than get and fault in 512 KiB anew for each request.
  InputBufferStore input = std::move(InputBuffer);
  *this = RequestState{};
  InputBuffer = std::move(input);
  InputBuffer.Reset();
  ResetDecoder();
  ResetTempStore();
}

void ResetRequestState() {
  platform::CloseAllFiles();
  platform::RemoveRegisteredFiles();
  platform::ReleaseTermination();
  State.Reset();
}
