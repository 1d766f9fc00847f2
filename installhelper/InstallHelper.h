#pragma once
// InstallHelper: the install helper program's one run. It stands in front of the application's
// installer "TessarinApp_Installer.exe", which lies in the helper's own folder: it decides between a
// first installation and an update of the installation in "<APPDATA>/Tessarin" (on Linux
// XDG_CONFIG_HOME, else ~/.config), stops that installation's running programs, checks free space and
// write permission there (InstallTargetCheck), backs an update's installation up into
// "<APPDATA>/Tessarin_backup", reports to analytics and starts the installer without waiting for it.
// When the installed launcher is already as new as the helper, it starts the launcher instead.
// Whatever the user must know is shown in a message box; the helper writes no log file.
//
// The run, in order:
// 1. Sockets start (a failure: the box "Unable to send or receive HTTP requests. WASStartup failed
//    with error: <code>", exit 0). The failure text starts as kUnexpectedErrorText.
// 2. The environment: the application folder, its layout, the program names
//    (programNamesFromEnvironment) and the process manipulator. A failure: the box with the failure
//    text, "\n\n " and the error; exit 0.
// 3. The configuration "TessarinClient.json" of the application folder (a missing file gives the
//    defaults), the analytics reporter (LauncherGAReporter on its analytics address), the helper's own
//    version, whether the application is installed (the user-interface program, the transfer client
//    and the launcher all present) and, when it is, whether the helper is newer than the installed
//    launcher (its version marker; "1.0.0" when it has none). A failure: the same box; exit 1.
// 4. A first installation: report 4 "install-start"; end the installation's running watchdog, user
//    interface and transfer client; check the folder. Check failed or threw: report 5 "install-fail",
//    the box with the check's message (or the failure text and the error), no installer. Check ok:
//    the installer. An error before the check (reporting, ending the programs): report 5 and its box,
//    then the check and the installer all the same.
// 5. An update that is not needed: the launcher is started (a failure: its box); nothing reported,
//    nothing ended.
// 6. An update: report 0 "update-start"; end the programs; check the folder; rename
//    "TessarinClient.json" to "TessarinClient_backup.json" (the launcher puts it back at its next
//    start); replace the backup folder by a fresh copy of the application folder; the installer. A
//    failed check, a backup that skipped anything, an installer that does not start or any error:
//    report 1 "update-fail" and the box (the check's message, "Failed to backup Tessarin App before
//    installing update", the installer's failure or the failure text with the error). When the
//    configuration had been renamed, it is first renamed back and the launcher started again, so
//    that the application is never left stopped with its configuration renamed.
// 7. The installer is "<the helper's folder>/TessarinApp_Installer.exe", whatever the helper's own
//    file is called. It is read once into a sealed memory file (platform::VerifiedProgramCopy; its
//    bytes also go to a new folder of the temporary folder that only this user may use), and the copy
//    starts only when "TessarinApp_Installer.exe.sig" beside the original verifies over the sealed
//    copy's bytes with the update signing key (UpdateSignature::signingKey); otherwise the box
//    kNotVerifiedText. The sealed copy is what starts (a file renamed over the original, or bytes
//    written into the copy by any process, after the check never run); the folder is then removed. A start that fails: the failure text with
//    the error. A missing installer is never started by its path (a file put there meanwhile would run
//    unchecked): the failure text with the start's error for it, "... Windows Error: 2". Either is
//    reported with 5 (first installation) or 1 (update).
// 8. Every end after the reporter exists waits up to Options::reportWait for the events still on
//    their way, then cancels the rest and releases the reporter; the sockets stop.
//
// "Ending the programs" ends only what this installation runs: the calling user's processes whose
// program file of that name lies in the application folder (WinProcessManipulator::terminate);
// another user's program of the same name is never signalled and never stops the run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/FilePath.h"
#include "common/ProgramNames.h"
#include "installhelper/InstallTargetCheck.h"

class IGAReporter;
class JsonConfig;
class WinAppEnvironment;
class WinProcessManipulator;

namespace platform {
class VerifiedProgramCopy;
}

class InstallHelper {
 public:
  static constexpr const char* kUnexpectedErrorText =
      "An unexpected error occurred while installing the Tessarin App.";
  static constexpr const char* kSocketsFailedText =
      "Unable to send or receive HTTP requests. WASStartup failed with error: ";
  static constexpr const char* kLauncherFailedText =
      " No update was needed but the TessarinApp failed to launch.\n\n ";
  static constexpr const char* kBackupFailedText = "Failed to backup Tessarin App before installing update";
  static constexpr const char* kNotVerifiedText = "The Tessarin App installer could not be verified.";
  static constexpr const char* kInstallerName = "TessarinApp_Installer.exe";
  static constexpr const char* kConfigBackupName = "TessarinClient_backup.json";

  struct Options {
    std::function<int()> startSockets;          // empty: platform::startSockets
    std::function<std::string()> ownVersion;    // empty: VersionCheckerWin::getCurrentVersion
    std::optional<ProgramNames> programs;       // empty: programNamesFromEnvironment()
    FreeSpaceReader freeSpace;                  // empty: platform::freeDiskSpace
    std::chrono::milliseconds reportWait{10000};
    // Stand-ins for what a run does beyond its folders (analytics traffic, processes started and
    // ended), for the tests and fuzz targets that run the helper inside their own process. The
    // program sets none of them: it takes no input that could, so it always reports to the configured
    // address and starts and ends real processes.
    // The reporter for the configured analytics address; empty: a LauncherGAReporter on it (whose
    // events still on their way are waited for at the end).
    std::function<std::shared_ptr<IGAReporter>(const std::string& analyticsUrl)> reporter;
    // The process manipulator of the application folder; empty: a WinProcessManipulator.
    std::function<std::shared_ptr<WinProcessManipulator>(const fileops::FilePath& folder, const ProgramNames& names)>
        manipulator;
    // Starts the checked copy of the installer with `arguments` as its whole argv: 0 or an errno; empty:
    // VerifiedProgramCopy::start.
    std::function<int(const platform::VerifiedProgramCopy& copy, const std::vector<std::string>& arguments)>
        startInstaller;
    // The folder that holds the installer; empty: the folder of the helper's own file.
    std::optional<fileops::FilePath> helperFolder;
  };

  InstallHelper();
  explicit InstallHelper(Options options);
  ~InstallHelper();
  InstallHelper(const InstallHelper&) = delete;
  InstallHelper& operator=(const InstallHelper&) = delete;

  // The whole run; returns the exit code. Throws nothing.
  int run();

 private:
  enum class Kind { install, update };

  void initEnvironment();
  bool isAppInstalled() const;
  bool isUpdateNeeded() const;
  int firstInstallation();
  int update();
  // Ends the watchdog, the user interface and the transfer client of this installation, in this order.
  void terminateApplication();
  // Starts the installer; empty when it runs, else the text of the box that says why not.
  std::optional<std::string> startInstaller();
  // Puts the configuration back under its name and starts the launcher; a failure extends the
  // failure text.
  void restoreApplication();
  void report(std::int32_t code);
  // The end of every run that reached the reporter; returns `exitCode`.
  int finish(int exitCode);
  fileops::FilePath inApplicationFolder(const std::string& name) const;

  Options options_;
  std::string failure_;
  Kind kind_ = Kind::install;
  fileops::FilePath applicationFolder_;
  std::shared_ptr<WinAppEnvironment> environment_;
  std::u16string applicationFolderText_;
  ProgramNames programs_;
  std::shared_ptr<WinProcessManipulator> manipulator_;
  std::shared_ptr<JsonConfig> config_;
  std::shared_ptr<IGAReporter> reporter_;
  std::string ownVersion_;
};
