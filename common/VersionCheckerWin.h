#pragma once
// The version checks on program files: each program and shared library of the build carries the
// version marker of platform/VersionMarker.h, read here as the version resource. The marker's fourth
// number is dropped; a file that cannot be read or holds no marker gives "1.0.0".

#include "common/IVersionChecker.h"

class VersionCheckerWin : public IVersionChecker {
 public:
  // Read from /proc/self/exe once per process; every later call gives the same text.
  std::string getCurrentVersion() override;
  // Read from <app data folder of basePath>/TessarinApp.exe at each call.
  std::string getInstalledVersion(const fileops::FilePath& basePath) override;
  // The same for any program file.
  static std::string getVersionOf(const fileops::FilePath& program);
};
