/*
 * Picks the folder from the environment at each call, so a changed variable counts from the next
 * call on.
 */
#include "platform/UserDataFolder.h"

#include <cstdlib>
#include <stdexcept>

namespace platform {
namespace {

const char* nonEmptyVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset: with APPDATA="" the search goes on to XDG_CONFIG_HOME.
  return value && *value ? value : nullptr;
}

}  // namespace

std::string userDataFolder() {
  if (const char* appData = nonEmptyVariable("APPDATA")) return appData;
  if (const char* config = nonEmptyVariable("XDG_CONFIG_HOME")) return config;
  if (const char* home = nonEmptyVariable("HOME")) return std::string(home) + "/.config";
  throw std::runtime_error("Environment variable APPDATA not found.");
}

std::string applicationDataFolder() { return userDataFolder() + "/Tessarin"; }

}  // namespace platform
