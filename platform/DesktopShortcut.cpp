/*
 * Derives a shortcut's names from a link name, builds its desktop entry text and writes it in one
 * atomic replacement, after making sure the folder exists.
 */
#include "platform/DesktopShortcut.h"

#include <strings.h>

#include "platform/AtomicFileReplace.h"
#include "platform/CreateFolders.h"
#include "platform/DesktopEntry.h"

namespace platform {

namespace {

constexpr char kLinkExtension[] = ".lnk";
// sizeof counts the terminating null, so 5 - 1 gives 4 characters.
constexpr std::size_t kLinkExtensionLength = sizeof kLinkExtension - 1;

bool hasLinkExtension(const std::string& name) {
  // The name must be longer than the extension: a bare ".lnk" is kept whole rather than cut to an
  // empty name.
  return name.size() > kLinkExtensionLength &&
         ::strcasecmp(name.c_str() + name.size() - kLinkExtensionLength, kLinkExtension) == 0;
}

}  // namespace

std::string desktopShortcutName(const std::string& linkName) {
  return hasLinkExtension(linkName) ? linkName.substr(0, linkName.size() - kLinkExtensionLength) : linkName;
}

std::string desktopShortcutFileName(const std::string& linkName) { return desktopShortcutName(linkName) + ".desktop"; }

std::string desktopShortcutText(const DesktopShortcut& shortcut) {
  std::string text = "[Desktop Entry]\nType=Application\nName=" + desktopEntryValue(shortcut.name) + "\n";
  if (!shortcut.comment.empty()) text += "Comment=" + desktopEntryValue(shortcut.comment) + "\n";
  // The command comes back already escaped as a value; escaping it again here would double its
  // backslashes.
  text += "Exec=" + desktopExecCommand(shortcut.program, shortcut.arguments) + "\n";
  text += "Path=" + desktopEntryValue(shortcut.workingFolder) + "\n";
  if (!shortcut.icon.empty()) text += "Icon=" + desktopEntryValue(shortcut.icon) + "\n";
  text += "Terminal=false\n";
  return text;
}

int writeDesktopShortcut(const std::string& path, const DesktopShortcut& shortcut) {
  if (const int error = createFolders(folderOf(path), 0700)) return error;
  return replaceFileAtomically(path, desktopShortcutText(shortcut));
}

}  // namespace platform
