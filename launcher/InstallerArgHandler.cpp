/*
 * Runs the installer package's commit, rollback and uninstall, found by their text in a table of
 * member pointers. Whether a commit or rollback concerns an install or an update is not passed in
 * but read from the disk, where an existing backup folder means an update. A commit therefore
 * deletes that folder last, and a rollback only after copying it back. Both start the application
 * through one shared routine, a rollback only when its copy succeeded.
 */
#include "launcher/InstallerArgHandler.h"

#include <filesystem>
#include <system_error>

#include "common/FileStatWin.h"
#include "common/TesAppLauncher.h"
#include "common/VersionCheckerWin.h"
#include "common/WinAppEnvironment.h"
#include "common/WinAppPathResolver.h"
#include "common/WinTaskSchedulerRegistration.h"
#include "config/IExclusionListMigration.h"
#include "config/IJsonConfig.h"
#include "http/IGAReporter.h"
#include "launcher/ProtocolHandlerChecker.h"
#include "launcher/Shortcuts.h"
#include "platform/SpecialFolders.h"
#include "platform/Utf16Codec.h"

namespace {

constexpr char16_t kShortcutName[] = u"Tessarin App.lnk";
constexpr char16_t kIconFile[] = u"clienticon.ico";

}  // namespace

InstallerArgHandler::InstallerArgHandler(std::shared_ptr<IGAReporter> reporter, std::shared_ptr<IJsonConfig> config,
                                         std::shared_ptr<IExclusionListMigration> exclusionLists)
    : InstallerArgHandler(std::move(reporter), std::move(config), std::move(exclusionLists),
                          WinAppPathResolver().getExecutableFolder()) {}

InstallerArgHandler::InstallerArgHandler(std::shared_ptr<IGAReporter> reporter, std::shared_ptr<IJsonConfig> config,
                                         std::shared_ptr<IExclusionListMigration> exclusionLists,
                                         const fileops::FilePath& applicationFolder, const ProgramNames& programs)
    : InstallerArgHandler(std::move(reporter), std::move(config), std::move(exclusionLists), applicationFolder,
                          programs, nullptr, nullptr) {}

// Members are initialised in the order the header declares them, not the order written here.
// protocolHandler_ reads the member reporter_, which is declared earlier and so already set; the
// parameter `reporter` has been moved from by then and is null.
InstallerArgHandler::InstallerArgHandler(std::shared_ptr<IGAReporter> reporter, std::shared_ptr<IJsonConfig> config,
                                         std::shared_ptr<IExclusionListMigration> exclusionLists,
                                         const fileops::FilePath& applicationFolder, const ProgramNames& programs,
                                         std::shared_ptr<TesAppLauncher> processes,
                                         std::shared_ptr<WinTaskSchedulerRegistration> task)
    : launcher_(processes ? std::move(processes) : std::make_shared<TesAppLauncher>(applicationFolder, programs)),
      reporter_(std::move(reporter)),
      config_(std::move(config)),
      task_(task ? std::move(task) : std::make_shared<WinTaskSchedulerRegistration>(applicationFolder, programs)),
      protocolHandler_(std::make_shared<ProtocolHandlerChecker>(reporter_, applicationFolder, programs)),
      log_(logger::get_logger("InstallerArgHandler")),
      environment_(std::make_shared<WinAppEnvironment>(applicationFolder, programs)),
      exclusionLists_(std::move(exclusionLists)),
      applicationFolder_(applicationFolder),
      programs_(programs),
      commands_{{"commit", &InstallerArgHandler::commit},
                {"rollback", &InstallerArgHandler::rollback},
                {"uninstall", &InstallerArgHandler::uninstall}} {}

InstallerArgHandler::~InstallerArgHandler() = default;

// installType_ is stored before the lookup because commit and reportStatus read it later. The
// table points to virtual methods, so a subclass's override of a command is what runs.
void InstallerArgHandler::handle(const InstallArgs& args) {
  installType_ = args.second;
  const auto command = commands_.find(args.first);
  if (command == commands_.end()) {
    if (log_->is_enabled(logger::error)) log_->error("Cannot handle command: ", args.first);
    return;
  }
  (this->*command->second)();
}

std::string InstallerArgHandler::getInstallKind() {
  return folderExists(environment_->getBackupFolder()) ? "Update" : "Install";
}

// The kind is asked once, before anything is removed, since the answer changes when the backup
// goes. An exception from startApplication leaves the backup in place, so a repeated commit still
// counts as an update when this one did.
void InstallerArgHandler::commit() {
  const std::string kind = getInstallKind();
  const fileops::FilePath backup = environment_->getBackupFolder();
  if (log_->is_enabled(logger::info)) log_->info(kind == "Install" ? "Handling install" : "Handling update");
  // What the programs read at their start comes first: the configuration and the update folders.
  if (installType_ == kWindowsInstallerType) config_->setUpdateCheckedFarFuture();
  removeFolder(environment_->getUpdatesFolder());
  removeFolder(environment_->getUpdatesStartedFolder());
  startApplication();
  // Then what the running programs do not wait for: the report, the URL scheme, the shortcuts and the
  // backup's removal (each of them writes and flushes files of its own).
  if (kind == "Install") {
    reportStatus(InstallStatusCode::installSuccess);
    createProtocolHandler();
  } else {
    reportStatus(InstallStatusCode::updateSuccess);
    verifyProtocolHandler();
  }
  createShortcuts();
  removeFolder(backup);
}

// The count is taken before launchMissing, as a successful start would make it non-zero and the
// lists would not move. With one process already running the lists stay as they are and only the
// missing programs start.
void InstallerArgHandler::startApplication() {
  if (launcher_->countRunning() == 0) moveExclusionLists();
  launcher_->launchMissing();
  task_->enable(config_->getAutoLaunchIntervalSec());
}

void InstallerArgHandler::removeAutoLaunchTask() {
  task_->disable();
  task_->remove();
}

// Without a backup folder there is nothing to copy back, so a cancelled install touches no folder,
// process or task.
void InstallerArgHandler::rollback() {
  if (getInstallKind() != "Update") {
    if (log_->is_enabled(logger::info)) log_->info("Handling install rollback");
    reportStatus(InstallStatusCode::installCancel);
    return;
  }
  if (log_->is_enabled(logger::info)) log_->info("Handling update rollback");
  const fileops::FilePath backup = environment_->getBackupFolder();
  // This one result decides the rest. True leads to updateCancel and a restart; false keeps the
  // backup, gives updateFail and removes the task, which could otherwise start programs from a
  // partly restored folder.
  const bool restored = copyFolder(backup, applicationFolder_);
  if (restored) {
    removeFolder(backup);
  } else if (log_->is_enabled(logger::error)) {
    log_->error("Error rolling back update. Cannot copy files back to install directory");
  }
  reportStatus(restored ? InstallStatusCode::updateCancel : InstallStatusCode::updateFail);
  if (!restored) removeAutoLaunchTask();
  removeFolder(environment_->getUpdatesFolder());
  removeFolder(environment_->getUpdatesStartedFolder());
  // The version that was there before the update is back: it runs on.
  if (restored) startApplication();
}

// The processes are stopped before removeShortcuts deletes the tree, so that they do not go on
// writing there meanwhile.
void InstallerArgHandler::uninstall() {
  if (log_->is_enabled(logger::info)) log_->info("Handling uninstall");
  removeProtocolHandler();
  launcher_->stopAll();
  removeShortcuts(environment_->getAppDataPath().getWideString());
  removeAutoLaunchTask();
  reportStatus(InstallStatusCode::uninstallSuccess);
}

std::string InstallerArgHandler::getCurrentVersion() { return VersionCheckerWin().getCurrentVersion(); }

void InstallerArgHandler::removeFolder(fileops::FilePath folder) { folder.remove(); }

// The second test makes a plain file of that name count as no folder, which getInstallKind turns
// into "Install".
bool InstallerArgHandler::folderExists(const fileops::FilePath& folder) {
  return folder.exists() && fileops::FileStatWin(folder).isFolder();
}

bool InstallerArgHandler::copyFolder(const fileops::FilePath& from, const fileops::FilePath& to) {
  return fileops::FileStatWin(from).copyFolderReplacing(to);
}

void InstallerArgHandler::createShortcuts() {
  Shortcuts shortcuts(kShortcutName, platform::utf8ToUtf16(programs_.app), u"", u"", kIconFile, applicationFolder_);
  shortcuts.create(platform::kCsidlStartup);
  shortcuts.create(platform::kCsidlPrograms);
}

// Guards the deletion in removeShortcuts: one missing program, say only the watchdog, is enough
// for false. The error_code overload turns a failing file check into false instead of an
// exception, so in doubt nothing is deleted.
bool InstallerArgHandler::isInstallationFolder(const std::u16string& folder) const {
  const std::filesystem::path base(platform::utf16ToUtf8(folder));
  for (const std::string& program : {programs_.app, programs_.client, programs_.user, programs_.watchdog}) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(base / program, ignored)) return false;
  }
  return true;
}

void InstallerArgHandler::removeShortcuts(const std::u16string& folder) {
  Shortcuts shortcuts(kShortcutName, platform::utf8ToUtf16(programs_.app), u"", u"", kIconFile, applicationFolder_);
  shortcuts.remove();
  if (!isInstallationFolder(folder)) {
    if (log_->is_enabled(logger::error))
      log_->error("Not deleting folder \"", platform::utf16ToUtf8(folder),
                  "\": it does not hold the Tessarin App programs, so it is no installation folder");
    return;
  }
  std::u16string tree = folder;
  // A path that already ends in the separator is left as it is; otherwise one is appended, so
  // removeFolderTree gets the same form either way.
  if (tree.empty() || tree.back() != fileops::kPathSeparator) tree += fileops::kPathSeparator;
  shortcuts.removeFolderTree(tree);
}

void InstallerArgHandler::removeProtocolHandler() { protocolHandler_->remove(); }
void InstallerArgHandler::createProtocolHandler() { protocolHandler_->create(); }
void InstallerArgHandler::verifyProtocolHandler() { protocolHandler_->verify(); }

// The enum's numeric value goes out, for example 3 for updateSuccess, so renumbering the enum
// changes the reported events. The last argument is true only for exactly "msiInstall"; any other
// type, empty included, gives false.
void InstallerArgHandler::reportStatus(InstallStatusCode code) {
  reportInstallStatus(*reporter_, static_cast<std::int32_t>(code), getCurrentVersion(),
                      installType_ == kWindowsInstallerType);
}

void InstallerArgHandler::moveExclusionLists() {
  exclusionLists_->separateManifestAndExclusionFolders();
  exclusionLists_->removeUploadExclusionLists();
}
