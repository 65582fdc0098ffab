// URL-encoded form data: query strings and application/x-www-form-urlencoded bodies.
#pragma once

#include <string>
#include <string_view>

// Reads the body (ContentLength bytes, or until standard input ends) and splits it into fields.
// The name, and so the error page's label, is spelled this way on purpose: pages show it.
void GetURLEncodedInut();
// Splits text on "&" into name=value pieces and stores each through StoreField.
void ParseQueryString(std::string_view text);
// "+" becomes a blank, then each "%" and two hexadecimal digits becomes that byte.
std::string Unescape(std::string_view text);
