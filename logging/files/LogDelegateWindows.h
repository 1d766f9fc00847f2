#pragma once
// The user process's log entry point: finds the application's folders itself, starts the log file
// "<name>.log" in its "Logs" folder, and offers one-call writers at each level.

#include <memory>
#include <string>

#include "logging/files/LogDelegate.h"

class LogDelegateWindows {
 public:
  explicit LogDelegateWindows(const std::string& name);
  virtual ~LogDelegateWindows() = default;

  // Starts the log in the "Logs" folder of the running program's folder; errors leave as exceptions.
  void startLog();

  // Each writes `text` as one line when the program's logger has that level enabled.
  void logDebug(const std::string& text);
  void logInfo(const std::string& text);
  void logWarning(const std::string& text);
  void logError(const std::string& text);
  void logTrace(const std::string& text);

  // True when the registered configuration's log level is "trace"; throws std::out_of_range
  // "invalid map<K, T> key" when no configuration is registered.
  static bool isDebugModeEnabled();
  // The application's "Logs" folder, UTF-8.
  static std::string getLogPath();

 private:
  void write(logger::level lvl, const std::string& text);

  LogDelegate delegate_;
  std::shared_ptr<logger::logger> log_;
};
