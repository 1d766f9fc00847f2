#pragma once
// The launcher program's main routine (TessarinApp.exe). One run does one job, chosen from its
// command line, and ends; the application's processes it starts outlive it.
//
//   1. The socket library is started and the single-instance lock "com.tessarin.MurvaleLauncher" taken
//      (platform::SingleInstanceLock). When another launcher holds it, the run ends at once with 0:
//      no log line, nothing started, stopped or touched.
//   2. The run itself (LauncherRun): the log "<folder>/Logs/TessarinApp.log", the pending configuration
//      replacement, the mode and its steps, the line "exiting".
//   3. The end: the update validator released, outstanding analytics events cancelled (waited for at
//      most 30 s), the socket library stopped, the lock released.
//
// Failures: before the log runs (the socket library, the program names, the program's folder, the log
// folder, a lock that cannot be taken safely) the message box "Tessarin App executable failed to handle
// error. <what>" is shown and the program ends at once with exit code 1. Once the log runs, a failure is the error line
// "Launch failed, shutting down. <what>", the end of the run follows and the exit code is 0, as after
// every orderly end.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/FilePath.h"
#include "common/ProgramNames.h"
#include "launcher/HandOffTiming.h"

class IGAReporter;
class IProcessFinder;
class IProcessManipulator;
namespace platform {
class TaskSchedulerStore;
class VerifiedProgramCopy;
}  // namespace platform

struct LauncherMainHooks {
  // Empty: platform::startSockets.
  std::function<int()> startSockets;
  // Empty: the folder of the running program.
  std::function<fileops::FilePath()> executableFolder;
  // The file names of the application's programs in the folder (tests give names of their own).
  ProgramNames programs;
  // True: `programs` is replaced by programNamesFromEnvironment() (TESSARIN_PROGRAM_NAMES) at the start
  // of the run; a text that is not valid is a failure before the log. The program sets it.
  bool programsFromEnvironment = false;
  // Empty: a LauncherGAReporter on the configured analytics address.
  std::shared_ptr<IGAReporter> reporter;
  // How long the run's end waits for the analytics events still on their way (a LauncherGAReporter's)
  // before it cancels the rest: the last event of a run (an installation's success) is sent as the run
  // ends, after the programs were started.
  std::chrono::milliseconds reportWait{10000};
  // Renames `from` onto `to` in one step; 0 or the error number. Empty: rename(2).
  std::function<int(const std::string& from, const std::string& to)> renameFile;
  // Called with the accepted download in "Updates" just before it is copied (tests alter it there, so
  // that the copy's own check refuses it).
  std::function<void(const fileops::FilePath& download)> beforeInstallerCopy;
  // Called with the installer's copy in "Updates_started" just before it is checked again and started
  // (tests alter the file there: what is checked and starts is the sealed copy, never that file).
  std::function<void(const fileops::FilePath& installer)> beforeInstallerStart;
  // Called with the same path right after that check passed, just before the start (tests swap files
  // there).
  std::function<void(const fileops::FilePath& installer)> afterInstallerCheck;
  // The clock and waits of the browser hand-off.
  HandOffTiming handOffTiming;
  // What finds, starts and ends the application's three programs, for the run and its installer
  // command. Empty (either): those of the application folder (WinProcessFinder, WinProcessManipulator).
  std::shared_ptr<IProcessManipulator> processManipulator;
  std::shared_ptr<IProcessFinder> processFinder;
  // Starts the checked copy of an update's installer with `arguments` as its whole argv; 0 or the
  // error number. Empty: the copy's own start (from the descriptor it was checked through).
  std::function<int(platform::VerifiedProgramCopy& copy, const std::vector<std::string>& arguments)> startInstaller;
  // The store of the auto-launch task. Empty: the user's (platform::TaskSchedulerStore()).
  std::function<platform::TaskSchedulerStore()> taskStore;
};

// `commandLine`: the program's arguments as one text (platform::joinCommandLineArguments), without the
// program's name. Returns the program's exit code.
int launcherMain(const std::u16string& commandLine, const LauncherMainHooks& hooks = LauncherMainHooks());
