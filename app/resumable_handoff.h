// A finished resumable upload handed off as a form upload is: its data becomes the kept copy
// under a fresh key, and the record names the companion that the client is sent to.
#pragma once

#include <string>

#include "app/resumable_record.h"

// Moves the finished data of id to the kept copy, exclusively, and records the key and the
// companion URL in record (saved durably); the file name is Upload-Metadata's filename, reduced
// as a form upload's name is.
void HandOffUpload(const std::string& id, UploadRecord& record);
