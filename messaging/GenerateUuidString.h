#pragma once
// generateUuidString: a new random (version 4) UUID as 36 characters, lower-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by "-", version nibble 4 and variant bits 10. The id of every new
// message that the application makes (its events, the session-active message) and of messaging
// clients. Safe to call from any thread.

#include <string>

std::string generateUuidString();
