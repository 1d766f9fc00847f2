#pragma once
// Start-up of one program's log file: prepares the log folder, deletes old logs on request and connects
// the loggers to a daily-rotated file "<name>.log" in that folder (daily_log_channel, behind POCO's root
// logger and a splitter channel).

#include <cstdint>
#include <string>

#include "common/FilePath.h"
#include "logging/Logger.h"

class LogInit {
 public:
  explicit LogInit(const std::string& name);
  virtual ~LogInit() = default;

  void setBasePath(const fileops::FilePath& folder) { basePath_ = folder; }
  void setLogFolder(const fileops::FilePath& folder) { logFolder_ = folder; }
  logger::level getLevel() const { return level_; }

  // The current process id in decimal.
  virtual std::string getProcessId();
  // The log folder itself when it is absolute, else the base folder joined with it.
  fileops::FilePath getLogFolder() const;
  // The program name followed by ".log".
  std::string getLogFileName() const;
  // Makes sure the log folder and its parent are folders, creating them when missing; throws
  // std::runtime_error when one is a file or cannot be created.
  // The log folder is made the user's alone (mode 0700) when it is the user's own and no shared
  // sticky folder.
  virtual void prepareLogFolder();
  // Deletes the entries directly in the log folder whose name contains the log file name, or whose full
  // path contains `pattern` (an empty pattern matches nothing). Throws std::runtime_error
  // "Failed to clear all the log files" when an entry cannot be deleted; the others are deleted still.
  void clearLogs(const std::string& pattern);
  // Prepares the folder, sets the program prefix and level of the lines and sends every line to the
  // log file. A failure of the file channel set-up leaves the program without a log file, silently.
  // A line the file cannot take closes the file again (the next line reopens it) and reaches the
  // writer as a std::runtime_error with POCO's text, which the writer counts (Logger.h).
  void start();

 private:
  std::string name_;
  fileops::FilePath basePath_;
  fileops::FilePath logFolder_;
  logger::level level_ = logger::info;
};
