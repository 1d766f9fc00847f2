#include "platform/XdgSchemeHandler.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <unistd.h>

#include "platform/AtomicFileReplace.h"
#include "platform/CreateFolders.h"
#include "platform/MimeAppsList.h"
#include "platform/ReadWholeFile.h"

namespace platform {

namespace {

// $variable when it is an absolute path, else HOME + belowHome; "" when neither is known.
std::string baseFolder(const char* variable, const char* belowHome) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + belowHome;
  return std::string();
}

// The file a link in the place of `path` leads to, so that rewriting it keeps the link; `path` itself
// when it is no link or leads nowhere.
std::string linkTarget(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Replaces the file's text by `change(text)` when that differs (a missing file reads as empty).
template <typename Change> std::optional<XdgFileFailure> rewrite(const std::string& path, Change&& change) {
  const std::string target = linkTarget(path);
  std::string text;
  if (const int error = readWholeFile(target, text); error != 0 && error != ENOENT) return XdgFileFailure{path, error};
  const std::string updated = change(text);
  if (updated == text) return std::nullopt;
  if (const int error = createFolders(folderOf(target), 0700)) return XdgFileFailure{path, error};
  if (const int error = replaceFileAtomically(target, updated)) return XdgFileFailure{path, error};
  return std::nullopt;
}

// The escapes of a desktop entry's string values, which apply to the whole value.
std::string escapedValue(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string desktopExecValue(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // "%%" is a literal percent sign, not a field code
    quoted += c;
  }
  return escapedValue(quoted + "\" %u");
}

XdgSchemeHandler::XdgSchemeHandler(std::string scheme) : scheme_(std::move(scheme)) {}

std::string XdgSchemeHandler::desktopFile() const {
  const std::string folder = baseFolder("XDG_DATA_HOME", "/.local/share");
  return folder.empty() ? folder : folder + "/applications/" + desktopId();
}

std::string XdgSchemeHandler::mimeAppsFile() const {
  const std::string folder = baseFolder("XDG_CONFIG_HOME", "/.config");
  return folder.empty() ? folder : folder + "/mimeapps.list";
}

std::string XdgSchemeHandler::desktopEntry(const std::string& launcherPath, const std::string& name) const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + escapedValue(name) + "\n"
         "Exec=" + desktopExecValue(launcherPath) + "\n"
         "MimeType=" + mimeType() + ";\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

std::optional<XdgFileFailure> XdgSchemeHandler::install(const std::string& launcherPath, const std::string& name) const {
  const std::string entryFile = desktopFile();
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
  if (!entryFile.empty() && ::unlink(entryFile.c_str()) != 0 && errno != ENOENT)
    return XdgFileFailure{entryFile, errno};
  const std::string defaults = mimeAppsFile();
  if (defaults.empty()) return std::nullopt;
  return rewrite(defaults,
                 [&](const std::string& text) { return withoutDefaultApplication(text, mimeType(), desktopId()); });
}

}  // namespace platform
