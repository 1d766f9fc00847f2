#pragma once
// A program's log start-up: honours the program's clear flag ".delete.<name>.log", starts the log file
// through LogInit, checks that the file can be written, and changes the level of every logger by name.

#include <atomic>
#include <memory>
#include <string>

#include "common/FilePath.h"
#include "logging/Logger.h"
#include "logging/files/LogInit.h"

class LogDelegate {
 public:
  explicit LogDelegate(const std::string& name);
  virtual ~LogDelegate() = default;

  // Starts the log in `baseFolder` joined with `logFolder` (or in `logFolder` when it is absolute).
  // When the flag file is there, it and the program's old logs (and entries matching `pattern`) are
  // deleted first. Throws when the log folder cannot be prepared. When its test line cannot be written
  // (the writer reports it, Logger.h), the log folder and its entries are made writable again, so that
  // the following lines can succeed.
  virtual void startLog(const fileops::FilePath& baseFolder, const fileops::FilePath& logFolder,
                        const std::string& pattern);
  // Sets every logger to the named level; an empty or unknown name changes nothing.
  void updateLogLevel(const std::string& levelName);
  std::string getLogLevelName() const;
  // The bare name of the flag file, without any folder.
  fileops::FilePath getFlagFile() const { return flagFile_; }

 private:
  // Makes the log folder and the entries directly in it writable again.
  static void makeLogFilesWritable(const fileops::FilePath& baseFolder, const fileops::FilePath& logFolder);

  LogInit init_;
  fileops::FilePath flagFile_;
  std::atomic<logger::level> level_{logger::trace};
  std::shared_ptr<logger::logger> log_;
};
