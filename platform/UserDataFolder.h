#pragma once
// The user's data folder (the stand-in for "APPDATA") and the application's own folder in it.

#include <string>

namespace platform {

// APPDATA when set and not empty, else XDG_CONFIG_HOME, else HOME + "/.config".
// Throws std::runtime_error "Environment variable APPDATA not found." when none of them is set.
std::string userDataFolder();

// userDataFolder() + "/Tessarin": where per-installation files (key file, certificate stores) live.
std::string applicationDataFolder();

}  // namespace platform
