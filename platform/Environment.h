#pragma once
// Environment variables with the Linux equivalents of the Windows ones the system reads.

#include <optional>
#include <string>

namespace platform {

// The value of `name` when it is set and not empty. Otherwise the Linux equivalent of a Windows
// variable: USERPROFILE -> HOME; APPDATA -> XDG_CONFIG_HOME, else HOME + "/.config"; HOMEDRIVE -> "".
// Empty when neither gives a value.
std::optional<std::string> environmentVariable(const std::string& name);

}  // namespace platform
