/*
 * Looks a variable up under its own name first, and falls back to a few Windows names only when
 * that gives nothing.
 */
#include "platform/Environment.h"

#include <strings.h>

#include <cstdlib>

namespace platform {

namespace {

std::optional<std::string> nonEmpty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  // Copied because a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

bool isNamed(const std::string& name, const char* windowsName) {
  // Windows variable names are case-insensitive.
  return ::strcasecmp(name.c_str(), windowsName) == 0;
}

}  // namespace

std::optional<std::string> environmentVariable(const std::string& name) {
  if (auto value = nonEmpty(name.c_str())) return value;
  if (isNamed(name, "USERPROFILE")) return nonEmpty("HOME");
  if (isNamed(name, "APPDATA")) {
    if (auto config = nonEmpty("XDG_CONFIG_HOME")) return config;
    if (auto home = nonEmpty("HOME")) return *home + "/.config";
    return std::nullopt;
  }
  // An empty string is still a value, unlike nullopt, so prefixing it to a path changes nothing.
  if (isNamed(name, "HOMEDRIVE")) return std::string();
  return std::nullopt;
}

}  // namespace platform
