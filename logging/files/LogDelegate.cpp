/*
 * Starts a program's log file and keeps the current level for later changes by name. startLog
 * configures init_, clears old logs if the flag asks for it, starts logging and then tests the
 * file with a real line. updateLogLevel compares against the level_ that startLog stored, so it is
 * meant to follow it.
 */
#include "logging/files/LogDelegate.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>

LogDelegate::LogDelegate(const std::string& name) : init_(name), flagFile_(".delete." + name + ".log") {}

void LogDelegate::startLog(const fileops::FilePath& baseFolder, const fileops::FilePath& logFolder,
                           const std::string& pattern) {
  init_.setBasePath(baseFolder);
  init_.setLogFolder(logFolder);

  fileops::FilePath flag(baseFolder);
  flag.append(logFolder);
  flag.append(flagFile_);
  bool clearingFailed = false;
  std::string clearingError;
  try {
    if (flag.exists()) {
      // The flag goes first: if clearLogs then throws, the next start does not try the clearing
      // again.
      flag.remove();
      init_.clearLogs(pattern);
    }
  } catch (const std::exception& e) {
    // Kept for later, since the log is not started yet; a failed clearing does not prevent the
    // start.
    clearingFailed = true;
    clearingError = e.what();
  }

  init_.start();
  level_ = init_.getLevel();

  // The test line: a writer that could not hand it to the file says so by its result.
  bool written = true;
  try {
    log_ = logger::get_logger("LogDelegate");
    // With info disabled no test line is sent, written stays true and no permissions are touched.
    if (log_->is_enabled(logger::info)) written = log_->info("testing logger file access");
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) makeLogFilesWritable(baseFolder, logFolder);

  if (clearingFailed) {
    auto log = logger::get_logger("LogDelegate");
    if (log->is_enabled(logger::error)) log->error("error clearing logs :", clearingError);
  }
}

void LogDelegate::makeLogFilesWritable(const fileops::FilePath& baseFolder, const fileops::FilePath& logFolder) {
  fileops::FilePath folder(baseFolder);
  folder.append(logFolder);
  Poco::File folderFile(folder.getUtf8String());
  // The folder comes before its entries; subfolders are not descended into.
  if (!folderFile.canWrite()) folderFile.setWriteable(true);
  for (Poco::DirectoryIterator it(folderFile), end; it != end; ++it)
    if (!it->canWrite()) it->setWriteable(true);
}

void LogDelegate::updateLogLevel(const std::string& levelName) {
  if (levelName.empty()) return;
  logger::level next;
  try {
    next = logger::logger_level_from_name(levelName);
  } catch (const std::exception&) {
    return;
  }
  // An unchanged level skips the registry lock and the pass over all loggers.
  if (next == level_) return;
  logger::set_global_log_level(next);
  level_ = next;
}

std::string LogDelegate::getLogLevelName() const { return logger::logger_level_name(level_); }
