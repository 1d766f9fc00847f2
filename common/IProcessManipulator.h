#pragma once
// Starting the application's programs and ending running ones by program file name, within one
// installation.

#include <memory>
#include <string>

#include "common/FilePath.h"

namespace logger {
class logger;
}

class IProcessManipulator {
 public:
  IProcessManipulator();
  virtual ~IProcessManipulator();

  // Ends every running process of the program called `name` that this installation runs (the
  // WinProcessManipulator: this user's, from its application folder) and waits for each to end.
  virtual void terminate(const fileops::FilePath& name) = 0;
  // Starts the launcher with `arguments` (UTF-8), whether or not it runs.
  virtual void launchApp(const std::string& arguments) = 0;
  // Start the program unless a process of it runs.
  virtual void launchWatchdog() = 0;
  virtual void launchUser() = 0;
  virtual void launchClient() = 0;

 protected:
  const std::shared_ptr<logger::logger>& log() const { return log_; }

 private:
  std::shared_ptr<logger::logger> log_;
};

// A WinProcessManipulator whose programs are those of the application folder `appFolder`.
std::shared_ptr<IProcessManipulator> makeWinProcessManipulator(const fileops::FilePath& appFolder);
