#pragma once
// Random (version 4) UUIDs in their canonical text form: 36 characters, lower-case hexadecimal digits
// in groups of 8, 4, 4, 4 and 12 joined by "-". The ids of user commands, scheduled tasks, commands
// and sessions.

#include <string>

namespace modules {

// A new id from the operating system's random source; safe to call from any thread.
std::string randomUuid();

}  // namespace modules
