#pragma once
// A shortcut to a program as the desktop keeps one: a desktop entry file ("<name>.desktop") of type
// Application, in place of a shell link ("<name>.lnk").
//
// The file holds, in this order: "[Desktop Entry]", Type=Application, Name, Comment (only when not
// empty), Exec (the program and its arguments, each quoted: platform/DesktopEntry.h), Path (the
// working folder), Icon (only when not empty) and Terminal=false; string values carry the desktop-entry escapes. It is
// written whole under a temporary name in the same folder and renamed into place, so that a desktop
// never reads half a shortcut; an existing shortcut of that name is replaced.

#include <string>
#include <vector>

namespace platform {

struct DesktopShortcut {
  std::string name;  // the display name
  std::string program;
  std::vector<std::string> arguments;
  std::string comment;
  std::string workingFolder;
  std::string icon;  // the icon file's path; empty: no Icon key
};

// The desktop entry's file name for a shell link's: a final ".lnk" (any letter case) gives way to
// ".desktop", which is added to any other name. "Tessarin App.lnk" -> "Tessarin App.desktop".
std::string desktopShortcutFileName(const std::string& linkName);
// The display name a link's file name stands for: the name without a final ".lnk".
std::string desktopShortcutName(const std::string& linkName);

std::string desktopShortcutText(const DesktopShortcut& shortcut);

// Writes the shortcut to `path`, creating its folder (mode 0700) when missing. 0, or the errno of the
// failing step.
int writeDesktopShortcut(const std::string& path, const DesktopShortcut& shortcut);

}  // namespace platform
