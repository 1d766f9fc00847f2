/*
 * Resolves the base folders from the environment without checking that they exist.
 */
#include "platform/XdgFolders.h"

#include <cstdlib>

namespace platform {

std::string xdgBaseFolder(const char* variable, const char* belowHome) {
  const char* value = std::getenv(variable);
  // The test for "/" also turns away an empty value, whose first character is the terminating NUL.
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + belowHome;
  return std::string();
}

std::string xdgDataHome() { return xdgBaseFolder("XDG_DATA_HOME", "/.local/share"); }
std::string xdgConfigHome() { return xdgBaseFolder("XDG_CONFIG_HOME", "/.config"); }

}  // namespace platform
