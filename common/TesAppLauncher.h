#pragma once
// The desktop application's three processes (transfer client, user-interface process, watchdog)
// treated as one unit.

#include <memory>
#include <vector>

#include "common/FilePath.h"

class IProcessManipulator;

namespace logger {
class logger;
}

class TesAppLauncher {
 public:
  // The programs of the application folder `appFolder`.
  explicit TesAppLauncher(const fileops::FilePath& appFolder);
  // The programs that `manipulator` starts and ends.
  explicit TesAppLauncher(std::shared_ptr<IProcessManipulator> manipulator);
  virtual ~TesAppLauncher();

  // Terminates every process of "TessarinClient.exe", then "TessarinUser.exe", then
  // "TessarinWatchdog.exe". The manipulator's std::runtime_error leaves at once, the programs before
  // it already handled. The user-interface process that calls this ends at its own turn.
  virtual void stopAll();
  // The same request under the name the log services use.
  void terminateAll() { stopAll(); }

 private:
  std::shared_ptr<IProcessManipulator> manipulator_;
  const std::vector<fileops::FilePath> programs_;
  std::shared_ptr<logger::logger> log_;
};
