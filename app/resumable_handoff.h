// A finished resumable upload handed off as a form upload is: its data becomes the kept copy
// under a fresh key, and the record names the companion that the client is sent to.
#pragma once

#include <string>

#include "app/resumable_record.h"

// Moves the finished data of id to the kept copy, exclusively, and records the key and the
// companion URL in record (saved durably); the file name is Upload-Metadata's filename, reduced
// as a form upload's name is.
void HandOffUpload(const std::string& id, UploadRecord& record);
// Finishes the hand-off of a record that has its key while its data still lies in the uploads
// folder: a request that recorded the key and died before it moved the data. The caller holds
// the data's lock.
void FinishHandOff(const std::string& id, UploadRecord& record);
