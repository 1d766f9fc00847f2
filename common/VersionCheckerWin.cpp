#include "common/VersionCheckerWin.h"

#include "common/VersionChecker.h"

#ifndef TESSARIN_VERSION
#define TESSARIN_VERSION ""
#endif

std::shared_ptr<IVersionChecker> createVersionChecker() { return std::make_shared<VersionCheckerWin>(); }

std::string VersionCheckerWin::getCurrentVersion() { return VersionChecker::productVersion(TESSARIN_VERSION); }
