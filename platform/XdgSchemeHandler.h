#pragma once
// The desktop's own record of the handler of a URL scheme (the freedesktop.org equivalent of a
// per-user URL-scheme registration): a desktop entry "tessarin-<scheme>.desktop" in
// $XDG_DATA_HOME/applications (default ~/.local/share/applications) that runs the launcher with the
// URL as its one argument and declares the MIME type "x-scheme-handler/<scheme>", and that entry as
// the type's default in $XDG_CONFIG_HOME/mimeapps.list (default ~/.config/mimeapps.list). The folders
// are read from the environment at each call; relative values are ignored, as the XDG rules say.
//
// install writes the entry (replacing it whole, through a temporary file) and the default; uninstall
// deletes the entry and takes the default out. Every other line of mimeapps.list stays as it is, the
// file is written only when its text changes, and a link in its place is followed, so the file it
// leads to is the one rewritten. Failures are reported with the file and the errno; nothing throws.

#include <optional>
#include <string>

namespace platform {

struct XdgFileFailure {
  std::string path;  // the file that could not be written or removed
  int error;         // its errno
};

class XdgSchemeHandler {
 public:
  // `scheme` is a valid URL scheme name (letters, digits, "+", "-", "."), which callers check.
  explicit XdgSchemeHandler(std::string scheme);

  std::string desktopId() const { return "tessarin-" + scheme_ + ".desktop"; }
  std::string mimeType() const { return "x-scheme-handler/" + scheme_; }
  // The two files; "" when neither the XDG variable nor HOME names a folder.
  std::string desktopFile() const;
  std::string mimeAppsFile() const;

  // `name` is the entry's display name, `launcherPath` the program that gets the URL.
  std::optional<XdgFileFailure> install(const std::string& launcherPath, const std::string& name) const;
  std::optional<XdgFileFailure> uninstall() const;

  // The desktop entry's text.
  std::string desktopEntry(const std::string& launcherPath, const std::string& name) const;

 private:
  std::string scheme_;
};

// The "Exec" value that runs `program` with one URL (%u): the program quoted and escaped as desktop
// entries require, so that no character of its path acts as a separator, a field code or an escape.
std::string desktopExecValue(const std::string& program);

}  // namespace platform
