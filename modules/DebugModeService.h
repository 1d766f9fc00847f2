#pragma once
// Whether debug mode is on: the registered configuration's log level is "trace". Keeps no state;
// make one for each question.

#include <memory>

namespace logger {
class logger;
}

class DebugModeService {
 public:
  DebugModeService();

  // True when the registered IJsonConfig's log level is exactly "trace". The std::out_of_range
  // "invalid map<K, T> key" of the lookup passes to the caller when no configuration is registered.
  bool isDebugModeEnabled();

 private:
  std::shared_ptr<logger::logger> log_;
};
