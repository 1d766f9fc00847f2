#pragma once
// Shortcuts: the shortcut that starts the desktop application, in the user's Startup folder (so the
// application starts when the user logs on) and in the user's Programs folder of the start menu; and
// deleting a folder tree (the application folder on uninstall).
//
// A shortcut named "<name>.lnk" is the desktop entry "<name>.desktop" (platform/DesktopShortcut.h)
// in the special folder of its id (platform/SpecialFolders.h: 7 Startup, 2 Programs):
//   Name     the name without ".lnk"
//   Exec     folder + target, then the arguments (split as a Windows command line), each quoted
//   Comment  the description, when there is one
//   Path     folder, the application folder followed by "/"
//   Icon     the short form of folder + icon (here the path itself); none when the icon file is not
//            installed (nothing there, or a link to nothing: a debug line, no warning); after a warning,
//            the long path when the short form fails otherwise (a desktop entry names an icon file, not
//            an index in it)
// written under a temporary name and renamed into place: creating it twice leaves one, identical.
//
// create never throws: every failure is a warning that begins "Tessarin App shortcut may not work as
// expected." and names the error number. remove deletes both shortcuts, quietly. removeFolderTree
// deletes a folder with everything below it; a link inside is deleted as a link, never followed.

#include <string>

#include "common/FilePath.h"
#include "logging/Logger.h"

class Shortcuts {
 public:
  Shortcuts(std::u16string name, std::u16string target, std::u16string arguments, std::u16string description,
            std::u16string icon, const fileops::FilePath& applicationFolder);
  virtual ~Shortcuts();

  // Writes the shortcut into the special folder `csidl`, replacing one of the same name.
  void create(int csidl);
  // Deletes the shortcut from the Programs folder, then from the Startup folder; a missing one is no
  // error, and nothing is logged.
  void remove();
  // Deletes everything below `folder` (a text ending in "/") and then the folder; what cannot be
  // deleted stays with the folders that hold it. True when nothing is left.
  bool removeFolderTree(const std::u16string& folder);
  // The special folder's path followed by "/"; "" when it cannot be found.
  std::u16string getSpecialFolder(int csidl);

  // The shortcut's file name in a special folder.
  std::u16string fileName() const;
  const std::u16string& folder() const { return folder_; }

 private:
  void warn(const std::string& message);

  std::u16string name_;
  std::u16string target_;
  std::u16string arguments_;
  std::u16string description_;
  std::u16string icon_;
  std::u16string folder_;
  LoggerPtr log_;
};
