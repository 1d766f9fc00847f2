#pragma once
#include <string>

// The configuration store as the modules see it: typed getters that answer from the copy loaded in
// the store's initialize phase. Implemented by the JSON configuration store; registered in the
// ServiceContainer as IJsonConfig.
class IJsonConfig {
 public:
  virtual ~IJsonConfig() = default;

  // The configured "log-level" in lower case; "info" when it is missing or not a level name.
  virtual std::string getLogLevel() const = 0;
};
