#include "cgi/request_state.h"

RequestState State;
