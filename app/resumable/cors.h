// Answers to browser apps of other origins: the CORS headers of [resumable] AllowedOrigins.
#pragma once

#include <string>
#include <vector>

// The headers that let the request's Origin read the answer; none when the request names no
// origin that AllowedOrigins allows.
std::vector<std::string> CorsHeaders();

// True for a preflight (OPTIONS with Access-Control-Request-Method) from an allowed origin.
bool IsAllowedPreflight();

// What a preflight's answer adds to CorsHeaders: the methods and request headers allowed, and
// how long the browser may keep that answer.
std::vector<std::string> PreflightHeaders();
