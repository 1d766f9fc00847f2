/*
 * Checks log-level names against a table filled at construction, and ports against fixed bounds.
 */
#include "config/JsonConfigValidator.h"

#include "config/JsonValueHelper.h"

JsonConfigValidator::JsonConfigValidator()
    : levelNames_{{"error", 0}, {"warning", 1}, {"info", 2}, {"debug", 3}, {"trace", 4}} {}

bool JsonConfigValidator::isValidLogLevel(const std::string& name) const { return levelNames_.count(name) != 0; }

// Narrowing to 16 bits before the call would let 70000 pass as 4464.
bool JsonConfigValidator::isValidPort(std::uint32_t value) const { return value >= 1 && value <= 65535; }

// "Debug" gives 3 here, although isValidLogLevel rejects it.
int JsonConfigValidator::getLogLevelNumber(const std::string& name) const {
  auto found = levelNames_.find(JsonValueHelper::lowerCase(name));
  return found == levelNames_.end() ? 2 : found->second;
}
