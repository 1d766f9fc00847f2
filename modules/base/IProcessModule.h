#pragma once
#include <string>

// A long-lived service of a process, driven by the process controller through its four phases.
// A phase reports failure by throwing (preferably a std::exception, whose text the controller logs).
class IProcessModule {
 public:
  virtual ~IProcessModule() = default;  // must not throw
  virtual std::string getModuleName() = 0;
  virtual void initialize() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void cleanup() = 0;
};
