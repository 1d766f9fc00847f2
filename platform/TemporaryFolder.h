#pragma once
// The folder for short-lived files of the user's own (the stand-in for the Windows temporary folder).

#include <string>

namespace platform {

// TMPDIR when it names a folder by an absolute path, else "/tmp". Files made there must be made in a
// new folder of their own (mkdtemp): the folder itself is usually shared by every user.
std::string temporaryFolder();

}  // namespace platform
