#pragma once
#include <string>

#include "common/FilePath.h"

// Where the running program is, and the values of environment variables.
class IAppPathResolver {
 public:
  virtual ~IAppPathResolver() = default;
  // The UTF-8 value of the variable `name`; throws std::runtime_error when it is missing or empty.
  virtual std::string getEnvironmentVariable(const std::string& name) = 0;
  // The folder of the running program's file; throws std::runtime_error when it cannot be read.
  virtual fileops::FilePath getExecutableFolder() = 0;
};
