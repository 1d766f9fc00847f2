#pragma once
// The product versions (major.minor.build) of the running program and of an installation's launcher,
// as texts of at most three numbers. Neither getter throws or logs: a program file without a version
// gives "1.0.0".

#include <memory>
#include <string>

#include "common/FilePath.h"

class IVersionChecker {
 public:
  virtual ~IVersionChecker() = default;
  // The version of the running process's program file. In the user process that is the program that
  // loaded the user library, not the library.
  virtual std::string getCurrentVersion() = 0;
  // The version of the launcher "TessarinApp.exe" in the application data folder of the installation
  // on `basePath`.
  virtual std::string getInstalledVersion(const fileops::FilePath& basePath) = 0;
};

// A new VersionCheckerWin.
std::shared_ptr<IVersionChecker> createVersionChecker();
