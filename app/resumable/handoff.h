// A finished resumable upload handed off as a form upload is: its data becomes the kept copy
// under a fresh key, and the record names the companion that the client is sent to.
#pragma once

#include "app/resumable/store.h"

// Hands on upload (locked, every byte arrived), or finishes the hand-off that a killed request
// began: the key is recorded before each try to give the data its name, so that the record
// always names the kept copy that the data may already be. The file name is Upload-Metadata's
// filename, reduced as a form upload's name is.
void HandOff(OpenUpload& upload);
// The site's check ([check] Command, when set) of an upload whose bytes have all arrived: a
// refusal removes the upload and answers 403, any other end but 0 is failure 70. Returns the
// upload's raw SHA-256 where the check or the hand-off's digest needs it, else empty text.
std::string CheckWholeUpload(OpenUpload& upload);
// HandOff of an upload that CheckWholeUpload has passed in this request, with its digest.
void HandOffChecked(OpenUpload& upload, const std::string& sha256);
// The key and companion of an upload that CheckWholeUpload has just passed, set to be saved with
// the commit that completes it: the hand-off then only names the data, and the record is written
// once for the last piece rather than twice. A kill after that commit leaves what one between
// the key's record and the naming leaves: a hand-off that the next request finishes.
void ChooseKeyBeforeLastCommit(OpenUpload& upload, const std::string& sha256);
