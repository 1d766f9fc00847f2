#include "common/VersionCheckerWin.h"

#include "common/VersionChecker.h"

#ifndef TESSARIN_VERSION
#define TESSARIN_VERSION ""
#endif

std::shared_ptr<IVersionChecker> createVersionChecker() { return std::make_shared<VersionCheckerWin>(); }

std::string VersionCheckerWin::getCurrentVersion() {
  const std::string version = VersionChecker::normalize(TESSARIN_VERSION);
  return version.empty() ? std::string("1.0.0") : version;
}
