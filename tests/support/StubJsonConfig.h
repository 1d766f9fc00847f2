#pragma once
// A configuration store that answers a fixed log level and reads no file.

#include <string>

#include "config/JsonConfig.h"

struct StubJsonConfig : JsonConfig {
  explicit StubJsonConfig(std::string level) : JsonConfig(fileops::FilePath()), level(std::move(level)) {}
  std::string getLogLevel() const override { return level; }
  std::string level;
};
