// The resumable-upload mode (tus 1.0.0): the program answers the protocol's requests itself and
// ends each finished upload in the hand-off of a form upload.
#pragma once

#include <optional>

// With [resumable] Enabled = yes: answers every OPTIONS request and every request that carries
// Tus-Resumable, and, from a command line whose argument is exactly --sweep-expired, removes
// every expired upload and finishes what killed requests left. The exit status when it answered;
// none leaves the request as it would be without the mode.
std::optional<int> InterceptResumable();
