#pragma once
#include "common/IVersionChecker.h"

// The version every program of this build carries: the one compiled into it.
class VersionCheckerWin : public IVersionChecker {
 public:
  // The compiled-in product version, normalized to at most three numbers; "1.0.0" when none is known.
  std::string getCurrentVersion() override;
};
