/*
 * Decides at start whether to install the application, update it or just launch it, and carries
 * that out. run prepares the environment, then the config, then the reporter, and branches to
 * firstInstallation or update; both end the running programs, check the target folder and call
 * startInstaller. failure_ holds the text for the user and is refined along the way, so it must be
 * set before the first step that can throw. Once the environment is ready, each path leaves
 * through finish, which gives reports time to go out before the sockets are stopped.
 */
#include "installhelper/InstallHelper.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/FileStatWin.h"
#include "common/VersionChecker.h"
#include "common/VersionCheckerWin.h"
#include "common/StoreLeftoverCleanup.h"
#include "common/WinAppEnvironment.h"
#include "common/WinAppPathResolver.h"
#include "common/WinProcessManipulator.h"
#include "config/JsonConfig.h"
#include "config/UpdateSignature.h"
#include "installhelper/InstallerSignature.h"
#include "launcher/LauncherGAReporter.h"
#include "launcher/UpdateFileValidator.h"
#include "platform/ErrorText.h"
#include "platform/MessageBox.h"
#include "platform/SocketStartup.h"
#include "platform/TemporaryFolder.h"
#include "platform/VerifiedProgramCopy.h"

namespace {

constexpr std::int32_t kUpdateStart = 0;
constexpr std::int32_t kUpdateFail = 1;
constexpr std::int32_t kInstallStart = 4;
constexpr std::int32_t kInstallFail = 5;

std::string withError(const std::string& text, const std::exception& e) { return text + "\n\n " + e.what(); }

}  // namespace

InstallHelper::InstallHelper() : InstallHelper(Options()) {}

InstallHelper::InstallHelper(Options options) : options_(std::move(options)) {}

InstallHelper::~InstallHelper() = default;

int InstallHelper::run() {
  const int sockets = options_.startSockets ? options_.startSockets() : platform::startSockets();
  // Nothing was started in this case, so there is no stopSockets before returning.
  if (sockets != 0) {
    platform::messageBox(kSocketsFailedText + std::to_string(sockets));
    return 0;
  }
  failure_ = kUnexpectedErrorText;
  try {
    initEnvironment();
  } catch (const std::exception& e) {
    platform::messageBox(withError(failure_, e));
    // No reporter exists yet, so stopping the sockets is the whole cleanup.
    platform::stopSockets();
    return 0;
  }
  bool installed = false;
  bool updateNeeded = false;
  try {
    removeStoreLeftoversOf(*environment_);
    config_ = std::make_shared<JsonConfig>(environment_->getConfigFile());
    config_->load();
    const std::string analyticsUrl = config_->getAnalyticsUrl();
    reporter_ =
        options_.reporter ? options_.reporter(analyticsUrl) : std::make_shared<LauncherGAReporter>(analyticsUrl);
    ownVersion_ = options_.ownVersion ? options_.ownVersion() : VersionCheckerWin().getCurrentVersion();
    installed = isAppInstalled();
    // The test of installed comes first because isUpdateNeeded reads the version from a file that
    // may otherwise not exist.
    updateNeeded = installed && isUpdateNeeded();
  } catch (const std::exception& e) {
    platform::messageBox(withError(failure_, e));
    // The one path that returns 1; failures in installing or updating are shown to the user but
    // still return 0.
    return finish(1);
  }
  if (!installed) return firstInstallation();
  if (!updateNeeded) {
    try {
      manipulator_->launchApp("");
    } catch (const std::exception& e) {
      platform::messageBox(failure_ + kLauncherFailedText + e.what());
    }
    return finish(0);
  }
  return update();
}

void InstallHelper::initEnvironment() {
  applicationFolder_ = fileops::FilePath(WinAppPathResolver().getEnvironmentVariableW(u"APPDATA"));
  applicationFolder_.append(fileops::FilePath("Tessarin"));
  environment_ = std::make_shared<WinAppEnvironment>(applicationFolder_);
  applicationFolderText_ = applicationFolder_.getWideString();
  programs_ = options_.programs ? *options_.programs : programNamesFromEnvironment();
  manipulator_ = options_.manipulator ? options_.manipulator(applicationFolder_, programs_)
                                      : std::make_shared<WinProcessManipulator>(applicationFolder_, programs_);
}

fileops::FilePath InstallHelper::inApplicationFolder(const std::string& name) const {
  fileops::FilePath path = applicationFolder_;
  path.append(fileops::FilePath(name));
  return path;
}

bool InstallHelper::isAppInstalled() const {
  // One missing program is enough to take the route of a first installation, even if the others
  // are there.
  return inApplicationFolder(programs_.user).exists() && inApplicationFolder(programs_.client).exists() &&
         inApplicationFolder(programs_.app).exists();
}

bool InstallHelper::isUpdateNeeded() const {
  return VersionChecker::isNewer(ownVersion_, VersionCheckerWin::getVersionOf(inApplicationFolder(programs_.app)));
}

void InstallHelper::terminateApplication() {
  // An exception from terminate ends the loop, so the names after it are not tried; the callers
  // catch it.
  for (const std::string* name : {&programs_.watchdog, &programs_.user, &programs_.client})
    manipulator_->terminate(fileops::FilePath(*name));
}

int InstallHelper::firstInstallation() {
  kind_ = Kind::install;
  try {
    report(kInstallStart);
    terminateApplication();
  } catch (const std::exception& e) {
    // The programs of an installation that is not there may fail to end: the installation goes on,
    // but only into a folder that passes the check, as any other.
    report(kInstallFail);
    platform::messageBox(withError(failure_, e));
  }
  // checkInstallTarget may throw as well as refuse; both end as a false ok with a message, so one
  // exit below serves both.
  InstallTargetCheck check;
  try {
    check = checkInstallTarget(applicationFolderText_, options_.freeSpace);
  } catch (const std::exception& e) {
    check.ok = false;
    check.message = withError(failure_, e);
  }
  if (check.ok) {
    const auto refused = startInstaller();
    if (!refused) return finish(0);
    check.message = *refused;
  }
  report(kInstallFail);
  platform::messageBox(check.message);
  return finish(0);
}

int InstallHelper::update() {
  kind_ = Kind::update;
  bool renamed = false;
  try {
    report(kUpdateStart);
    terminateApplication();
    const InstallTargetCheck check = checkInstallTarget(applicationFolderText_, options_.freeSpace);
    if (check.ok) {
      // Moves the config aside; run has loaded it by now. The flag records whether there is
      // something to move back, and after a successful start the file stays under the backup name.
      renamed = environment_->getConfigFile().renameFolder(inApplicationFolder(kConfigBackupName));
      fileops::FilePath backup = environment_->getBackupFolder();
      backup.remove();
      // Every entry copied, or the backup failed: a partial backup would lose files at a rollback.
      if (fileops::FileStatWin(environment_->getAppDataPath()).copyFolderReplacing(backup)) {
        const auto refused = startInstaller();
        if (!refused) return finish(0);
        // Replaces and does not append: a text made by withError in startInstaller already begins
        // with the old failure_.
        failure_ = *refused;
      } else {
        failure_ = kBackupFailedText;
      }
    } else {
      failure_ = check.message;
    }
  } catch (const std::exception& e) {
    failure_ = withError(failure_, e);
  }
  // Must come before the message box, because a failed launch adds its own error to failure_.
  if (renamed) restoreApplication();
  report(kUpdateFail);
  platform::messageBox(failure_);
  return finish(0);
}

// Returns nothing when the installer was started, otherwise the text to show. Exceptions are
// turned into that text too, so a caller has one kind of failure to handle.
std::optional<std::string> InstallHelper::startInstaller() {
  try {
    fileops::FilePath installer =
        options_.helperFolder ? *options_.helperFolder : WinAppPathResolver().getExecutableFolder();
    installer.append(fileops::FilePath(kInstallerName));
    const std::string path = installer.getUtf8String();
    // A missing installer is never started by its path: a file put there after this look would run
    // unchecked. The error reads as the start's own would.
    if (!installer.exists())
      throw std::runtime_error(WinProcessManipulator::startFailureText(path, "", ENOENT));
    // The helper's folder may be one that others can write to (a download folder): the installer is
    // read once into a sealed memory file (its bytes also in a new folder that only this user may use),
    // which is checked and started, so nothing renamed over it or written into the copy after the
    // check is ever what runs.
    platform::VerifiedProgramCopy copy;
    // A non-zero result is an error number; the folder may exist by then, so it is removed here
    // too.
    if (const int failure =
            copy.makeInNewFolder(path, platform::temporaryFolder(), "TessarinInstaller-", kInstallerName)) {
      copy.removeFolder();
      throw std::runtime_error("Could not copy the installer \"" + path + "\" into a folder of its own: " +
                               platform::errorText(failure));
    }
    if (!isInstallerSigned(path + kSignatureSuffix, UpdateFileValidator::bytesOf(copy),
                           UpdateSignature::signingKey(*config_))) {
      copy.removeFolder();
      return std::string(kNotVerifiedText);
    }
    const std::vector<std::string> arguments{copy.path()};
    const int failure = options_.startInstaller ? options_.startInstaller(copy, arguments) : copy.start(arguments);
    // The installer runs from the sealed file: the copy is not needed on disk.
    copy.removeFolder();
    // Tested after the folder is removed, so that a failed start leaves no copy behind either. The
    // message names the original path, as the copy is gone.
    if (failure != 0)
      throw std::runtime_error(WinProcessManipulator::startFailureText(path, "", failure));
    return std::nullopt;
  } catch (const std::exception& e) {
    return withError(failure_, e);
  }
}

void InstallHelper::restoreApplication() {
  // The config goes back first, so that the launched application finds it in its usual place.
  inApplicationFolder(kConfigBackupName).renameFolder(environment_->getConfigFile());
  try {
    manipulator_->launchApp("");
  } catch (const std::exception& e) {
    failure_ = withError(failure_, e);
  }
}

void InstallHelper::report(std::int32_t code) { reporter_->reportEvent(code, ownVersion_); }

int InstallHelper::finish(int exitCode) {
  // Null when run failed before the reporter was created, for example while loading the config.
  if (reporter_) {
    // The wait is part of GAReporterImpl; another reporter given through the options is cancelled
    // at once. Sockets are stopped last, as sending a report may still need them.
    if (const auto sender = std::dynamic_pointer_cast<GAReporterImpl>(reporter_))
      sender->waitForSent(options_.reportWait);
    reporter_->cancelAll();
    reporter_.reset();
  }
  platform::stopSockets();
  return exitCode;
}
