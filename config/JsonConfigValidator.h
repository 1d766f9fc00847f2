#pragma once
// The value checks of the configuration store: log-level names and the port range.

#include <cstdint>
#include <map>
#include <string>

class JsonConfigValidator {
 public:
  JsonConfigValidator();

  // One of "error", "warning", "info", "debug", "trace", compared exactly (callers lower-case first).
  bool isValidLogLevel(const std::string& name) const;
  // 1 to 65535.
  bool isValidPort(std::uint32_t value) const;
  // The number of a level name after lower-casing it; an unknown name gives 2 (info).
  int getLogLevelNumber(const std::string& name) const;

 private:
  std::map<std::string, int> levelNames_;
};
