// A finished resumable upload handed off as a form upload is: its data becomes the kept copy
// under a fresh key, and the record names the companion that the client is sent to.
#pragma once

#include "app/resumable/store.h"

// Hands on upload (locked, every byte arrived), or finishes the hand-off that a killed request
// began: the key is recorded before each try to give the data its name, so that the record
// always names the kept copy that the data may already be. The file name is Upload-Metadata's
// filename, reduced as a form upload's name is.
void HandOff(OpenUpload& upload);
