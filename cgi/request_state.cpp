#include "cgi/request_state.h"

RequestState State;

void RequestState::Reset() { *this = RequestState{}; }
