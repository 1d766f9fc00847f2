/*
 * Registers a program as the user's handler for a URL scheme, and takes the registration back. Two
 * files carry it: a desktop entry that says how to start the program, and mimeapps.list, which
 * names that entry as the default for the scheme. install writes the entry before the default that
 * refers to it. Both operations stop at the first failure and undo nothing, so a failed call can
 * leave one of the two files changed.
 */
#include "platform/XdgSchemeHandler.h"

#include <cerrno>
#include <climits>

#include <unistd.h>

#include "platform/AtomicFileReplace.h"
#include "platform/CreateFolders.h"
#include "platform/DesktopEntry.h"
#include "platform/MimeAppsList.h"
#include "platform/ReadWholeFile.h"
#include "platform/XdgFolders.h"

namespace platform {

namespace {

// The file a link in the place of `path` leads to, so that rewriting it keeps the link; `path` itself
// when it is no link or leads nowhere.
std::string linkTarget(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Replaces the file's text by `change(text)` when that differs (a missing file reads as empty).
template <typename Change> std::optional<XdgFileFailure> rewrite(const std::string& path, Change&& change) {
  // The link is resolved once, so reading, creating the folder and replacing all use the same
  // file, while failures name the path the caller knows.
  const std::string target = linkTarget(path);
  std::string text;
  if (const int error = readWholeFile(target, text); error != 0 && error != ENOENT) return XdgFileFailure{path, error};
  const std::string updated = change(text);
  // Unchanged text means no write at all, so removing a default that is not there creates neither
  // folder nor file.
  if (updated == text) return std::nullopt;
  if (const int error = createFolders(folderOf(target), 0700)) return XdgFileFailure{path, error};
  if (const int error = replaceFileAtomically(target, updated)) return XdgFileFailure{path, error};
  return std::nullopt;
}

}  // namespace

// %u is the field code that the desktop replaces by the URL being opened; it is added after the
// command is built, not passed among its arguments.
std::string desktopExecValue(const std::string& program) { return desktopExecCommand(program, {}) + " %u"; }

XdgSchemeHandler::XdgSchemeHandler(std::string scheme) : scheme_(std::move(scheme)) {}

std::string XdgSchemeHandler::desktopFile() const {
  const std::string folder = xdgDataHome();
  // The empty result stands for "no data folder": install reports it as ENOENT, uninstall takes it
  // as nothing to remove.
  return folder.empty() ? folder : folder + "/applications/" + desktopId();
}

std::string XdgSchemeHandler::mimeAppsFile() const {
  const std::string folder = xdgConfigHome();
  return folder.empty() ? folder : folder + "/mimeapps.list";
}

std::string XdgSchemeHandler::desktopEntry(const std::string& launcherPath, const std::string& name) const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + desktopEntryValue(name) + "\n"
         "Exec=" + desktopExecValue(launcherPath) + "\n"
         "MimeType=" + mimeType() + ";\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

std::optional<XdgFileFailure> XdgSchemeHandler::install(const std::string& launcherPath, const std::string& name) const {
  const std::string entryFile = desktopFile();
  // There is no real path to report here, so the failure names the variable in its place.
  if (entryFile.empty()) return XdgFileFailure{"$XDG_DATA_HOME/applications/" + desktopId(), ENOENT};
  if (const int error = createFolders(folderOf(entryFile), 0700)) return XdgFileFailure{entryFile, error};
  if (const int error = replaceFileAtomically(entryFile, desktopEntry(launcherPath, name)))
    return XdgFileFailure{entryFile, error};

  const std::string defaults = mimeAppsFile();
  if (defaults.empty()) return XdgFileFailure{"$XDG_CONFIG_HOME/mimeapps.list", ENOENT};
  return rewrite(defaults,
                 [&](const std::string& text) { return withDefaultApplication(text, mimeType(), desktopId()); });
}

std::optional<XdgFileFailure> XdgSchemeHandler::uninstall() const {
  // Without a folder for them, neither file can be there.
  const std::string entryFile = desktopFile();
  // An entry that is already gone is no failure, so uninstall can be repeated and still goes on to
  // the defaults.
  if (!entryFile.empty() && ::unlink(entryFile.c_str()) != 0 && errno != ENOENT)
    return XdgFileFailure{entryFile, errno};
  const std::string defaults = mimeAppsFile();
  if (defaults.empty()) return std::nullopt;
  return rewrite(defaults,
                 [&](const std::string& text) { return withoutDefaultApplication(text, mimeType(), desktopId()); });
}

}  // namespace platform
