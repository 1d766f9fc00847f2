/*
 * Gets a program file's version by reading its marker and passing the text through
 * VersionChecker::productVersion. The running program, the installed application and a file named
 * by the caller differ only in the path handed to versionOfFile.
 */
#include "common/VersionCheckerWin.h"

#include "common/VersionChecker.h"
#include "common/WinAppEnvironment.h"
#include "platform/VersionMarker.h"

namespace {

std::string versionOfFile(const std::string& path) {
  return VersionChecker::productVersion(platform::readVersionMarker(path));
}

}  // namespace

std::shared_ptr<IVersionChecker> createVersionChecker() { return std::make_shared<VersionCheckerWin>(); }

// The local static is initialized once even when several threads make the first call together.
std::string VersionCheckerWin::getCurrentVersion() {
  // The running program's file, even when it was replaced or removed since it started.
  static const std::string current = versionOfFile("/proc/self/exe");
  return current;
}

std::string VersionCheckerWin::getInstalledVersion(const fileops::FilePath& basePath) {
  fileops::FilePath launcher = WinAppEnvironment(basePath).getAppDataPath();
  launcher.append(fileops::FilePath("TessarinApp.exe"));
  return getVersionOf(launcher);
}

std::string VersionCheckerWin::getVersionOf(const fileops::FilePath& program) {
  return versionOfFile(program.getUtf8String());
}
