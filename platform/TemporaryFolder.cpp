/*
 * Checks TMPDIR anew at each call; stat follows links, so a link to a folder is accepted too.
 */
#include "platform/TemporaryFolder.h"

#include <sys/stat.h>

#include <cstdlib>

namespace platform {

std::string temporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  struct stat status {};
  if (folder != nullptr && folder[0] == '/' && ::stat(folder, &status) == 0 && S_ISDIR(status.st_mode))
    return folder;
  return "/tmp";
}

}  // namespace platform
