#pragma once
// LauncherRun: the objects and the steps of one launcher run (launcherMain owns it, under the
// single-instance lock). Lines go to the logger "Main".
//
// run(command line), after initLauncherLogging:
//   "Detected executable path: <folder>"; loadLauncherConfig; the analytics reporter, the process
//   launcher, the update validator, the task registration and the installer-command handler; the
//   command line parsed (CmdArgParser) and the mode chosen, first match:
//     installer command  options given and one of commit, rollback, uninstall   -> InstallerArgHandler
//     restart            autoRestart          -> all three processes stopped, then started
//     check running      checkRunning         -> the missing ones started
//     browser request    a request after "msg=" -> the missing ones started, the request handed to the
//                        transfer client (ProtocolHandlerLauncher; a client started just now gets the
//                        ack timeout to listen), the auto-launch task switched on
//     normal launch      otherwise            -> normalLaunch
//   then "exiting".
//
// loadLauncherConfig: a pending "TessarinClient_backup.json" replaces "TessarinClient.json" in one
// rename(2), whatever the mode; when the rename fails (an error line) the configuration stays as it
// was and the replacement waits for the next run, so there is always a configuration. Then the
// configuration is loaded.
//
// normalLaunch: the update backup folder removed; applyPendingUpdate, which ends the run when it hands
// an update over; otherwise "Updates" and "Updates_started" removed, and the application started
// (InstallerArgHandler::startApplication: the exclusion lists moved while none of the three processes
// runs, the missing processes started, the auto-launch task switched on); then, as the programs do not
// wait for them, the URL-scheme registration verified and the shortcuts made.
//
// applyPendingUpdate: only for a download that UpdateFileValidator accepts: the auto-launch task
// switched off, the three processes stopped, the installer read once into a sealed memory file and
// copied into "Updates_started", made afresh as a folder only this user may use
// (platform::VerifiedProgramCopy: anything already at that path, a link included, refuses the update),
// and "Updates" removed; then the sealed copy is checked again (hash and signature) and started without
// arguments, so the bytes that run are the bytes that were checked, whatever is renamed over the
// download, or written into the copy on disk or into any descriptor of it, meanwhile. A copy that cannot be made or fails the check is deleted with
// "Updates_started" and the normal launch goes on (starting the stopped processes again).

#include <cstdint>
#include <memory>
#include <string>

#include "common/FilePath.h"
#include "launcher/LauncherMain.h"
#include "logging/Logger.h"

class CmdArgParser;
class IExclusionListMigration;
class IGAReporter;
class InstallerArgHandler;
class JsonConfig;
class TesAppLauncher;
class UpdateFileValidator;
class WinTaskSchedulerRegistration;
class LogDelegate;

// The job of one run.
enum LaunchMode : std::int32_t {
  NormalLaunch = 0,
  BrowserRequest = 1,
  RestartApplication = 2,
  CheckRunning = 3,
  InstallerCommand = 4,
};

class LauncherRun {
 public:
  static constexpr const char* kLogName = "TessarinApp";
  static constexpr const char* kConfigFile = "TessarinClient.json";
  static constexpr const char* kConfigReplacement = "TessarinClient_backup.json";

  LauncherRun(const fileops::FilePath& applicationFolder, const LauncherMainHooks& hooks);
  // The end of the run: the validator released, outstanding analytics events cancelled.
  ~LauncherRun();
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  // Starts the log and makes the logger "Main"; throws when the log folder cannot be prepared.
  void initLauncherLogging();
  // Whether initLauncherLogging has made the logger.
  bool logging() const { return static_cast<bool>(log_); }
  const LoggerPtr& log() const { return log_; }

  void run(const std::u16string& commandLine);

  void loadLauncherConfig();
  void normalLaunch();
  bool applyPendingUpdate();
  void launchFromBrowser(const std::string& payload, bool clientJustStarted);

  static LaunchMode chooseMode(const CmdArgParser& parser);

 private:
  fileops::FilePath inFolder(const std::string& name) const;
  // The application's three programs, through the hooks' finder and manipulator when they give them.
  std::shared_ptr<TesAppLauncher> makeProcesses() const;
  // The auto-launch task of the folder, in the hooks' store when they give one.
  std::shared_ptr<WinTaskSchedulerRegistration> makeTask(const ProgramNames& names) const;

  const fileops::FilePath folder_;
  const LauncherMainHooks& hooks_;
  std::unique_ptr<LogDelegate> logDelegate_;
  LoggerPtr log_;
  std::shared_ptr<JsonConfig> config_;
  std::shared_ptr<IGAReporter> reporter_;
  std::shared_ptr<TesAppLauncher> processes_;
  std::shared_ptr<UpdateFileValidator> validator_;
  std::shared_ptr<WinTaskSchedulerRegistration> task_;
  std::shared_ptr<IExclusionListMigration> exclusionLists_;
  std::shared_ptr<InstallerArgHandler> installer_;
};
