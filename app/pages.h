// The two built-in pages, each kept in a file next to the executable that a site may edit.
#pragma once

// Sends BaseName.htm, written with the default form first when missing.
void ServeFormPage();
// Sends BaseName.html, written with the default success page first when missing.
void ServeSuccessPage();
// Writes BaseName.html with the default success page when it is missing.
void WriteMissingSuccessPage();
