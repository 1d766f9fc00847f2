#pragma once
// The version line's text: the product version compiled into the program (the build's project
// version), as three numbers joined by "." (3.4.5.6 gives 3.4.5); "1.0.0.0" when none is known.

#include <string>

namespace client {

// For the version compiled into this build; `programFile` names the program whose version is read.
std::string readProductVersion(const std::string& programFile);
// The same rule for a given version text (the seam the tests use).
std::string productVersionFrom(const std::string& versionText);

}  // namespace client
