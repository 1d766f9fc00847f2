#pragma once
// The version of the running program as a text of at most three numbers (major.minor.build).

#include <memory>
#include <string>

class IVersionChecker {
 public:
  virtual ~IVersionChecker() = default;
  // The running program's version; "1.0.0" when it is not known. Never throws.
  virtual std::string getCurrentVersion() = 0;
};

// A new VersionCheckerWin.
std::shared_ptr<IVersionChecker> createVersionChecker();
