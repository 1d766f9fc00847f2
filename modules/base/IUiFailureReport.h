#pragma once
// IUiFailureReport: where a failure of a user interface's request that is handled away from the
// interface's own call (on the event notifier's thread) is told to the interface. The user library
// registers one in the ServiceContainer that hands the text to the interface's exception callbacks;
// without one registered, such failures reach the log only.

#include <string>

class IUiFailureReport {
 public:
  virtual ~IUiFailureReport() = default;
  // The failure's text; must not throw.
  virtual void report(const std::string& text) = 0;
};
