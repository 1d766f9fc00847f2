#pragma once
// The user's special folders that the application puts its shortcuts in, by their Windows folder ids
// (CSIDL), as the desktop keeps them: the Startup folder, whose entries start when the user logs on,
// is $XDG_CONFIG_HOME/autostart; the Programs folder of the start menu is $XDG_DATA_HOME/applications
// (the base folders as platform/XdgFolders.h reads them). Nothing is created.

#include <string>

namespace platform {

constexpr int kCsidlPrograms = 2;
constexpr int kCsidlStartup = 7;

// Sets `folder` (no trailing separator) and returns 0; ENOENT when the base folder is not known,
// EINVAL for any other id. `folder` is unchanged on failure.
int specialFolderPath(int csidl, std::string& folder);

}  // namespace platform
