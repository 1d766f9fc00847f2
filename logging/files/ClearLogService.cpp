/*
 * Requests log clearing by leaving one flag file per program, then stops the application's
 * processes. run drives the overridable steps, which share environment_ and flagFiles_;
 * LogDelegate supplies the flag names and acts on the flags at the next log start.
 */
#include "logging/files/ClearLogService.h"

#include "common/AppEnvironment.h"
#include "common/FileWriter.h"
#include "common/TesAppLauncher.h"
#include "logging/Logger.h"
#include "logging/files/LogDelegate.h"

ClearLogService::ClearLogService() : log_(logger::get_logger("ClearLogService")) {}
ClearLogService::~ClearLogService() = default;

void ClearLogService::createEnvironment() { environment_ = AppEnvironment::create(); }

std::shared_ptr<TesAppLauncher> ClearLogService::createLauncher() {
  return std::make_shared<TesAppLauncher>(environment_->getBasePath());
}

fileops::FilePath ClearLogService::getLogsFolder() {
  fileops::FilePath folder = environment_->getLogRootPath();
  folder.append(environment_->getLogsFolderName());
  return folder;
}

void ClearLogService::prepareFlagFiles() {
  const fileops::FilePath logs = getLogsFolder();
  for (const char* program : {"TessarinApp", "TessarinWatchdog", "TessarinUser", "TessarinClient"}) {
    fileops::FilePath flag = logs;
    flag.append(LogDelegate(program).getFlagFile());
    flagFiles_.push_back(flag);
  }
}

void ClearLogService::run() {
  createEnvironment();
  // This step and createLauncher dereference environment_, which is null until createEnvironment
  // has set it.
  prepareFlagFiles();
  launcher_ = createLauncher();

  if (log_->is_enabled(logger::info)) log_->info("Creating flag files for Tessarin app processes");
  for (const fileops::FilePath& flag : flagFiles_) {
    if (flag.exists()) continue;  // an earlier request whose programs have not restarted yet
    if (!FileWriter(" ", flag).write(true)) {
      if (log_->is_enabled(logger::error)) log_->error("Unable to create ", flag.getUtf8String());
      // Flags written before the failure stay, so those programs still clear their logs at their
      // next start.
      return;
    }
  }
  // Comes after the flags, so that a program restarted at once already finds its own.
  launcher_->terminateAll();
}
