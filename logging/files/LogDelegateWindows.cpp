/*
 * Wraps LogDelegate for Windows, taking the log location from the executable's folder. startLog
 * opens the log through delegate_, while the logXxx methods go through write to the logger named
 * at construction. getLogPath works out the folder afresh and does not depend on startLog having
 * run.
 */
#include "logging/files/LogDelegateWindows.h"

#include "common/WinAppEnvironment.h"
#include "common/WinAppPathResolver.h"
#include "config/DebugModeService.h"

LogDelegateWindows::LogDelegateWindows(const std::string& name) : delegate_(name), log_(logger::get_logger(name)) {}

void LogDelegateWindows::startLog() {
  const WinAppEnvironment environment(WinAppPathResolver().getExecutableFolder());
  delegate_.startLog(environment.getLogRootPath(), environment.getLogsFolderName(), std::string());
}

void LogDelegateWindows::write(logger::level lvl, const std::string& text) {
  // Tested before forwarding, so a disabled level costs neither the logger's lock nor a copy of
  // the text.
  if (!log_->is_enabled(lvl)) return;
  switch (lvl) {
    case logger::error: log_->error(text); break;
    case logger::warning: log_->warning(text); break;
    case logger::info: log_->info(text); break;
    case logger::debug: log_->debug(text); break;
    // Only trace gets here, because is_enabled has already turned away values outside 0 to 4.
    default: log_->trace(text); break;
  }
}

void LogDelegateWindows::logDebug(const std::string& text) { write(logger::debug, text); }
void LogDelegateWindows::logInfo(const std::string& text) { write(logger::info, text); }
void LogDelegateWindows::logWarning(const std::string& text) { write(logger::warning, text); }
void LogDelegateWindows::logError(const std::string& text) { write(logger::error, text); }
void LogDelegateWindows::logTrace(const std::string& text) { write(logger::trace, text); }

bool LogDelegateWindows::isDebugModeEnabled() { return DebugModeService().isDebugModeEnabled(); }

std::string LogDelegateWindows::getLogPath() {
  // Uses the same root and folder name as startLog; both must change together.
  const WinAppEnvironment environment(WinAppPathResolver().getExecutableFolder());
  fileops::FilePath path = environment.getLogRootPath();
  path.append(environment.getLogsFolderName());
  return path.getUtf8String();
}
