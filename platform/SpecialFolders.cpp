/*
 * Joins a base folder from XdgFolders with a fixed subfolder chosen by the id: with the
 * configuration base "/home/u/.config", id 7 gives "/home/u/.config/autostart".
 */
#include "platform/SpecialFolders.h"

#include <cerrno>

#include "platform/XdgFolders.h"

namespace platform {

int specialFolderPath(int csidl, std::string& folder) {
  std::string base;
  const char* below = nullptr;
  if (csidl == kCsidlStartup) {
    base = xdgConfigHome();
    below = "/autostart";
  } else if (csidl == kCsidlPrograms) {
    base = xdgDataHome();
    below = "/applications";
  } else {
    return EINVAL;
  }
  // Without this check an empty base would give "/autostart", a folder at the root.
  if (base.empty()) return ENOENT;
  folder = base + below;
  return 0;
}

}  // namespace platform
