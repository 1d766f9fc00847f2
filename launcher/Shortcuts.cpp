/*
 * Writes and deletes the desktop entries that start the application. The constructor fixes the
 * application data folder, and create joins it with the target and icon names to fill one
 * DesktopShortcut, then saves that in the special folder asked for. create and remove both take
 * the file name from fileName, so remove finds what create wrote as long as the name is the same.
 * Texts are kept as UTF-16 and converted to UTF-8 for the platform calls.
 */
#include "launcher/Shortcuts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/WinAppEnvironment.h"
#include "common/WinAppPathResolver.h"
#include "platform/CommandLine.h"
#include "platform/DesktopShortcut.h"
#include "platform/RemoveFolderTree.h"
#include "platform/SpecialFolders.h"
#include "platform/Utf16Codec.h"

namespace {

// Has no blank at its end, so a message passed to warn has to begin with one.
constexpr char kWarning[] = "Tessarin App shortcut may not work as expected.";

std::string utf8(const std::u16string& text) { return platform::utf16ToUtf8(text); }

// Lets callers append a file name directly: "/opt/app" becomes "/opt/app/", and "/opt/app/" stays
// as it is.
std::u16string withSeparator(std::u16string folder) {
  if (folder.empty() || folder.back() != fileops::kPathSeparator) folder += fileops::kPathSeparator;
  return folder;
}

}  // namespace

Shortcuts::Shortcuts(std::u16string name, std::u16string target, std::u16string arguments,
                     std::u16string description, std::u16string icon, const fileops::FilePath& applicationFolder)
    : name_(std::move(name)),
      target_(std::move(target)),
      arguments_(std::move(arguments)),
      description_(std::move(description)),
      icon_(std::move(icon)),
      folder_(withSeparator(WinAppEnvironment(applicationFolder).getAppDataPath().getWideString())),
      log_(logger::get_logger("Shortcuts")) {}

Shortcuts::~Shortcuts() = default;

std::u16string Shortcuts::fileName() const {
  return platform::utf8ToUtf16(platform::desktopShortcutFileName(utf8(name_)));
}

std::u16string Shortcuts::getSpecialFolder(int csidl) {
  std::string folder;
  // The empty result tells remove to skip this folder. Without it the bare file name would be
  // unlinked relative to the working directory.
  if (platform::specialFolderPath(csidl, folder) != 0) return std::u16string();
  return withSeparator(platform::utf8ToUtf16(folder));
}

void Shortcuts::warn(const std::string& message) {
  if (log_->is_enabled(logger::warning)) log_->warning(kWarning, message);
}

void Shortcuts::create(int csidl) {
  platform::DesktopShortcut shortcut;
  shortcut.name = platform::desktopShortcutName(utf8(name_));
  shortcut.program = utf8(folder_ + target_);
  shortcut.arguments = platform::splitCommandLineArguments(utf8(arguments_));
  shortcut.comment = utf8(description_);
  shortcut.workingFolder = utf8(folder_);

  const std::u16string icon = folder_ + icon_;
  struct stat iconStatus {};
  // stat follows links, so a dangling link also gives ENOENT. Other errors, such as a folder that
  // may not be searched, do not prove the icon missing and take the branch below.
  if (::stat(utf8(icon).c_str(), &iconStatus) != 0 && errno == ENOENT) {
    // Not installed (a link to nothing counts as none): a desktop entry naming a missing file shows a
    // broken icon, one naming none the desktop's own.
    if (log_->is_enabled(logger::debug)) log_->debug("no icon file ", utf8(icon), "; the shortcut names none");
  } else {
    // A failed conversion costs only a warning; the shortcut is still written, with the long path.
    try {
      const std::u16string shortPath = WinAppPathResolver().toShortPath(icon);
      shortcut.icon = utf8(shortPath);
      if (log_->is_enabled(logger::trace)) log_->trace("set icon short path: ", shortcut.icon);
    } catch (const std::exception& e) {
      warn(std::string(" ") + e.what());
      shortcut.icon = utf8(icon);
    }
  }

  std::string folder;
  // Asks the platform directly instead of using getSpecialFolder, which would lose the error
  // number the warning needs.
  if (const int error = platform::specialFolderPath(csidl, folder)) {
    warn(" Failed to save shortcut. Error code: " + std::to_string(error));
    return;
  }
  const std::string path = folder + "/" + utf8(fileName());
  if (const int error = platform::writeDesktopShortcut(path, shortcut)) {
    warn(" Failed to save shortcut. Error code: " + std::to_string(error));
    return;
  }
  if (log_->is_enabled(logger::trace)) log_->trace("Successfully created shortcut at: ", path);
}

void Shortcuts::remove() {
  for (const int csidl : {platform::kCsidlPrograms, platform::kCsidlStartup}) {
    const std::u16string folder = getSpecialFolder(csidl);
    // The result of unlink is ignored, so a failure in one folder does not keep the other from
    // being handled.
    if (!folder.empty()) ::unlink(utf8(folder + fileName()).c_str());
  }
}

bool Shortcuts::removeFolderTree(const std::u16string& folder) { return platform::removeFolderTree(utf8(folder)); }
