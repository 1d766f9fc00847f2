/*
 * Carries one launcher run from its command line to the end of its job. initLauncherLogging must
 * come first, as run writes to the log from its first line. run then loads the configuration,
 * builds the services that depend on it, picks one mode and carries it out; exceptions that a step
 * does not handle itself leave run for its caller. A normal launch is the longest path: it tries a
 * downloaded update and starts the programs only when no installer was started.
 */
#include "launcher/LauncherRun.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "autodelivery/AutoDeliveryExclusionFileWriter.h"
#include "common/StoreLeftoverCleanup.h"
#include "common/IProcessFinder.h"
#include "common/IProcessManipulator.h"
#include "common/TesAppLauncher.h"
#include "common/VersionCheckerWin.h"
#include "common/WinAppEnvironment.h"
#include "common/WinProcessManipulator.h"
#include "common/WinTaskSchedulerRegistration.h"
#include "config/JsonConfig.h"
#include "launcher/CmdArgParser.h"
#include "launcher/InstallerArgHandler.h"
#include "launcher/LauncherGAReporter.h"
#include "launcher/ProtocolHandlerChecker.h"
#include "launcher/ProtocolHandlerLauncher.h"
#include "launcher/UpdateFileValidator.h"
#include "logging/LogText.h"
#include "http/GAReporterImpl.h"
#include "logging/files/LogDelegate.h"
#include "platform/DurableWrite.h"
#include "platform/ErrorText.h"
#include "platform/TaskSchedulerStore.h"
#include "platform/Utf16Codec.h"
#include "platform/VerifiedProgramCopy.h"

LauncherRun::LauncherRun(const fileops::FilePath& applicationFolder, const LauncherMainHooks& hooks)
    : folder_(applicationFolder), hooks_(hooks) {}

// The wait applies to a GAReporterImpl and what derives from it, such as the LauncherGAReporter
// made in run. A reporter of another type from the hooks fails the cast and is cancelled without
// waiting. When run failed before it had a reporter, there is nothing to wait for or cancel.
LauncherRun::~LauncherRun() {
  validator_.reset();
  if (reporter_) {
    // Events still on their way go before the rest is cancelled (as the install helper's end does).
    if (const auto sender = std::dynamic_pointer_cast<GAReporterImpl>(reporter_)) sender->waitForSent(hooks_.reportWait);
    reporter_->cancelAll();
    reporter_.reset();
  }
}

fileops::FilePath LauncherRun::inFolder(const std::string& name) const {
  fileops::FilePath path(folder_);
  path.append(fileops::FilePath(name));
  return path;
}

// Both hooks must be set to count; with only one given, the launcher for the application folder is
// made. Each call makes a new object, so the run and its installer handler do not share one.
std::shared_ptr<TesAppLauncher> LauncherRun::makeProcesses() const {
  if (hooks_.processManipulator && hooks_.processFinder)
    return std::make_shared<TesAppLauncher>(hooks_.processManipulator, hooks_.processFinder, hooks_.programs,
                                            std::string());
  return std::make_shared<TesAppLauncher>(folder_, hooks_.programs);
}

std::shared_ptr<WinTaskSchedulerRegistration> LauncherRun::makeTask(const ProgramNames& names) const {
  if (hooks_.taskStore) return std::make_shared<WinTaskSchedulerRegistration>(folder_, hooks_.taskStore(), names);
  return std::make_shared<WinTaskSchedulerRegistration>(folder_, names);
}

void LauncherRun::initLauncherLogging() {
  logDelegate_ = std::make_unique<LogDelegate>(kLogName);
  logDelegate_->startLog(folder_, fileops::FilePath("Logs"), std::string());
  log_ = logger::get_logger("Main");
  log_->info("Starting Tessarin launcher version ", VersionCheckerWin().getCurrentVersion());
}

void LauncherRun::loadLauncherConfig() {
  const fileops::FilePath configFile = inFolder(kConfigFile);
  const fileops::FilePath replacement = inFolder(kConfigReplacement);
  if (replacement.exists()) {
    // One step: the configuration is the old one or the replacement, never missing.
    const int error = hooks_.renameFile
                          ? hooks_.renameFile(replacement.getUtf8String(), configFile.getUtf8String())
                          : (std::rename(replacement.getUtf8String().c_str(), configFile.getUtf8String().c_str()) == 0
                                 ? 0
                                 : errno);
    // A failed rename is not fatal: the load below reads the configuration already in place, and
    // the replacement stays for the next run to try again.
    if (error != 0) {
      log_->error("Could not put ", kConfigReplacement, " in place of ", kConfigFile, ": ", platform::errorText(error),
                  ". The configuration stays as it was");
    } else {
      platform::syncFolder(folder_.getUtf8String());  // the new name on disk too
    }
  }
  config_ = std::make_shared<JsonConfig>(configFile);
  config_->load();
}

// The order of construction matters: the default reporter needs the analytics address from the
// loaded configuration, and the installer handler needs the reporter, the configuration and the
// exclusion lists.
void LauncherRun::run(const std::u16string& commandLine) {
  log_->info("Detected executable path: ", folder_.getUtf8String());
  removeStoreLeftoversOf(WinAppEnvironment(folder_));
  loadLauncherConfig();
  reporter_ = hooks_.reporter ? hooks_.reporter : std::make_shared<LauncherGAReporter>(config_->getAnalyticsUrl());
  processes_ = makeProcesses();
  validator_ = std::make_shared<UpdateFileValidator>(config_, folder_);
  task_ = makeTask(ProgramNames());
  exclusionLists_ = std::make_shared<AutoDeliveryExclusionFileWriter>(std::make_shared<WinAppEnvironment>(folder_));
  installer_ = std::make_shared<InstallerArgHandler>(reporter_, config_, exclusionLists_, folder_, hooks_.programs,
                                                     makeProcesses(), makeTask(hooks_.programs));

  CmdArgParser parser;
  parser.parse(commandLine);
  parser.extractBrowserMessage(commandLine);
  const LaunchMode mode = chooseMode(parser);
  const CmdArgParser::InstallArgs installArgs = parser.getInstallArgs();

  switch (mode) {
    case InstallerCommand:
      log_->info("Launched by installer");
      log_->info("MSI launched by: ", logger::escaped(installArgs.second));
      installer_->handle(installArgs);
      break;
    case RestartApplication:
      log_->info("Got restart command. Stopping all running Tessarin App processes");
      processes_->stopAll();
      processes_->launchMissing();
      break;
    case CheckRunning:
      log_->debug("Checking if all App processes are still running");
      processes_->launchMissing();
      break;
    case BrowserRequest: {
      log_->info("Launched from browser");
      // When not all three run, launchMissing starts them all, the transfer client first.
      const bool clientStarting = processes_->countRunning() < 3;
      // Must follow the count, which a successful start would raise to 3. With two running,
      // clientStarting is true; with all three it is false.
      processes_->launchMissing();
      launchFromBrowser(platform::utf16ToUtf8(parser.getBrowserMessage()), clientStarting);
      task_->enable(config_->getAutoLaunchIntervalSec());
      break;
    }
    case NormalLaunch:
      log_->info("Normal launch");
      normalLaunch();
      break;
  }
  log_->info("exiting");
}

// The first match wins, so autoRestart together with checkRunning gives a restart, and a browser
// message counts only when neither is there. An install command needs a non-empty option set as
// well; without one, only a browser message can still prevent a normal launch.
LaunchMode LauncherRun::chooseMode(const CmdArgParser& parser) {
  const auto& options = parser.getOptions();
  if (!options.empty() && !parser.getInstallCommand().empty()) return InstallerCommand;
  if (options.count("autoRestart") != 0) return RestartApplication;
  if (options.count("checkRunning") != 0) return CheckRunning;
  if (!parser.getBrowserMessage().empty()) return BrowserRequest;
  return NormalLaunch;
}

void LauncherRun::launchFromBrowser(const std::string& payload, bool clientJustStarted) {
  log_->info("Tessarin App launched from web browser");
  ProtocolHandlerLauncher handOff(hooks_.handOffTiming);
  handOff.setAckTimeout(config_->getAckTimeout());
  handOff.setClientJustStarted(clientJustStarted);
  handOff.launch(config_->getApiPort(), payload, config_->getAnalyticsUrl(), folder_);
}

void LauncherRun::normalLaunch() {
  const WinAppEnvironment environment(folder_);
  // A backup that cannot be deleted costs only a warning. As long as the folder exists,
  // InstallerArgHandler takes the next commit for an update.
  try {
    fileops::FilePath backup = environment.getBackupFolder();
    backup.remove();
  } catch (const std::exception& error) {
    log_->warning("Failed to remove backup App folder, but continuing launch sequence. ", error.what());
  }
  if (applyPendingUpdate()) return;
  log_->debug("Update failed. Deleting the update folder");
  // Reached for every false result, also when validate() refused at once, so a rejected download
  // is not tried again at the next launch.
  environment.getUpdatesFolder().remove();
  environment.getUpdatesStartedFolder().remove();
  // applyPendingUpdate may have stopped the programs and disabled the task before giving up; this
  // call starts and enables them again.
  installer_->startApplication();
  // The programs run: the URL scheme and the shortcuts are checked and repaired after them (each
  // writes and flushes files of its own, which the programs do not wait for).
  ProtocolHandlerChecker(reporter_, folder_, hooks_.programs).verify();
  installer_->createShortcuts();
}

// Returns false when the update is refused or cannot be copied, and true once the installer has
// been started. A failed start throws instead, which skips the rest of normalLaunch.
bool LauncherRun::applyPendingUpdate() {
  if (!validator_->validate()) return false;
  const std::shared_ptr<WinTaskSchedulerRegistration> task = makeTask(hooks_.programs);
  // The task goes off before the processes are stopped, so that it does not bring them back while
  // the installer is being prepared.
  if (task->exists()) task->disable();
  processes_->stopAll();
  const WinAppEnvironment environment(folder_);
  fileops::FilePath started = environment.getUpdatesStartedFolder();
  started.remove();
  const UpdateInfo info = validator_->getUpdateInfo();
  // The installer is read once into a sealed memory file, which is checked and started (its bytes also
  // go to a folder made afresh that only this user may use): what runs is what was checked, whatever
  // happens to the download, to the copy on disk or to any descriptor of it meanwhile.
  if (hooks_.beforeInstallerCopy) hooks_.beforeInstallerCopy(info.updateFilePath);
  platform::VerifiedProgramCopy copy;
  if (const int failure =
          copy.make(info.updateFilePath.getUtf8String(), started.getUtf8String(), info.fileName)) {
    log_->error("Could not copy the update into ", started.getUtf8String(), ": ", platform::errorText(failure));
    started.remove();
    return false;
  }
  // The copy holds the bytes now, so the download can go before the check; a copy that is then
  // refused leaves nothing to retry.
  environment.getUpdatesFolder().remove();
  const fileops::FilePath installer(copy.path());
  if (hooks_.beforeInstallerStart) hooks_.beforeInstallerStart(installer);
  if (!validator_->isCopyValid(copy)) {
    started.remove();
    return false;
  }
  if (hooks_.afterInstallerCheck) hooks_.afterInstallerCheck(installer);
  // The copy's path is the whole argv, so the installer gets its own name as the first element and
  // no options.
  const std::vector<std::string> arguments{copy.path()};
  if (const int failure = hooks_.startInstaller ? hooks_.startInstaller(copy, arguments) : copy.start(arguments))
    throw std::runtime_error(WinProcessManipulator::startFailureText(copy.path(), "", failure));
  if (log_->is_enabled(logger::debug)) log_->debug("Successfully launched \"", copy.path(), "\" with args \"\"");
  return true;
}
