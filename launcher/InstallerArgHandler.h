#pragma once
// InstallerArgHandler: carries out the installer package's command, given to the launcher at the end
// of the package's work. One handler per launcher run; handle is called once.
//
//   commit     after an install or an update (an update when the update backup folder exists): for
//              "msiInstall" the application's own update checks put off ("update-checked" 7300 days
//              ahead), "Updates" and "Updates_started" removed; then the application started: while
//              none of its processes runs the exclusion lists move into their current layout, the
//              missing processes start and the auto-launch task is switched on. Only then, as the
//              programs do not wait for them: the install status event (7 "install-success", or 3
//              "update-success"), the URL-scheme registration (created after an install, verified and
//              repaired after an update), the shortcuts, and the backup removed.
//   rollback   of an update: the backup is copied back over the application folder. When every entry
//              of it came back, the backup goes, 2 "update-cancel" is reported, "Updates" and
//              "Updates_started" go and the application is started again as after a commit (the
//              rolled-back version runs on). Otherwise the error line, 1 "update-fail", the backup
//              kept, the task switched off and deleted, "Updates" and "Updates_started" removed.
//              Of an install: 6 "install-cancel" and nothing else.
//   uninstall  the URL-scheme registration removed, the three processes stopped, both shortcuts
//              deleted and then the application folder with everything in it (the running launcher
//              included), the task switched off and deleted, 8 "uninstall-success". A folder that does
//              not hold the four programs is no installation folder: it keeps its tree, with an error
//              line.
// Any other command (the names match exactly, letter case included) is the error line
// "Cannot handle command: <command>" and nothing else.
//
// The steps do not stop one another: each failure is logged by the service that has it and the
// command goes on. The one failure that ends a command early is a failed process search
// (TesAppLauncher's std::runtime_error), which leaves handle for the caller to report.
//
// The install status events carry the launcher's version as their label, in the Windows Installer
// form when the install type is "msiInstall" (http/InstallStatusCode.h).

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/FilePath.h"
#include "common/ProgramNames.h"
#include "http/InstallStatusCode.h"
#include "logging/Logger.h"

class IExclusionListMigration;
class IGAReporter;
class IJsonConfig;
class ProtocolHandlerChecker;
class TesAppLauncher;
class WinAppEnvironment;
class WinTaskSchedulerRegistration;

class InstallerArgHandler {
 public:
  // {command, install type}, as CmdArgParser::getInstallArgs gives it.
  using InstallArgs = std::pair<std::string, std::string>;

  static constexpr const char* kWindowsInstallerType = "msiInstall";

  // For the launcher of the running program's folder. None of the three may be null.
  InstallerArgHandler(std::shared_ptr<IGAReporter> reporter, std::shared_ptr<IJsonConfig> config,
                      std::shared_ptr<IExclusionListMigration> exclusionLists);
  // For the launcher of `applicationFolder`, whose programs have the file names `programs`.
  InstallerArgHandler(std::shared_ptr<IGAReporter> reporter, std::shared_ptr<IJsonConfig> config,
                      std::shared_ptr<IExclusionListMigration> exclusionLists,
                      const fileops::FilePath& applicationFolder, const ProgramNames& programs = ProgramNames());
  // The same with the application's processes and its auto-launch task given (the launcher's run
  // passes those of its hooks); a null one is made as above.
  InstallerArgHandler(std::shared_ptr<IGAReporter> reporter, std::shared_ptr<IJsonConfig> config,
                      std::shared_ptr<IExclusionListMigration> exclusionLists,
                      const fileops::FilePath& applicationFolder, const ProgramNames& programs,
                      std::shared_ptr<TesAppLauncher> processes, std::shared_ptr<WinTaskSchedulerRegistration> task);
  virtual ~InstallerArgHandler();

  void handle(const InstallArgs& args);
  // "Update" when the update backup folder is a folder, else "Install".
  std::string getInstallKind();

  virtual void commit();
  virtual void uninstall();
  virtual void rollback();

  // The steps of the commands.
  virtual std::string getCurrentVersion();
  virtual void removeFolder(fileops::FilePath folder);
  virtual bool folderExists(const fileops::FilePath& folder);
  // Copies the tree of `from` over `to`; true only when every entry came over.
  virtual bool copyFolder(const fileops::FilePath& from, const fileops::FilePath& to);
  virtual void createShortcuts();
  // Both shortcuts, then `folder` with everything below it when it is an installation folder.
  virtual void removeShortcuts(const std::u16string& folder);
  virtual void removeProtocolHandler();
  virtual void createProtocolHandler();
  virtual void verifyProtocolHandler();
  virtual void reportStatus(InstallStatusCode code);
  virtual void moveExclusionLists();

  // Whether `folder` holds the launcher, the transfer client, the user-interface program and the
  // watchdog, as files.
  bool isInstallationFolder(const std::u16string& folder) const;

  // The end of a commit, and of the launcher's normal launch: the exclusion lists moved while none of
  // the three processes runs, the missing processes started, the auto-launch task switched on.
  void startApplication();

 private:
  void removeAutoLaunchTask();

  std::string installType_;
  std::shared_ptr<TesAppLauncher> launcher_;
  std::shared_ptr<IGAReporter> reporter_;
  std::shared_ptr<IJsonConfig> config_;
  std::shared_ptr<WinTaskSchedulerRegistration> task_;
  std::shared_ptr<ProtocolHandlerChecker> protocolHandler_;
  LoggerPtr log_;
  std::shared_ptr<WinAppEnvironment> environment_;
  std::shared_ptr<IExclusionListMigration> exclusionLists_;
  fileops::FilePath applicationFolder_;
  ProgramNames programs_;
  std::map<std::string, void (InstallerArgHandler::*)()> commands_;
};
