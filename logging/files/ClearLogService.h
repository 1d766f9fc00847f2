#pragma once
// "Clear Logs": writes the clear flag of each of the four programs into the Logs folder and then stops
// the application's processes; each program deletes its own logs when it next starts.

#include <memory>
#include <vector>

#include "common/FilePath.h"

class AppEnvironment;
class TesAppLauncher;

namespace logger {
class logger;
}

class ClearLogService {
 public:
  ClearLogService();
  virtual ~ClearLogService();

  // The folder layout of the registered AppPathConfigurator (throws std::out_of_range when none is).
  virtual void createEnvironment();
  // A launcher on the environment's application folder.
  virtual std::shared_ptr<TesAppLauncher> createLauncher();
  // The environment's log root joined with "Logs".
  virtual fileops::FilePath getLogsFolder();
  // Appends the flag files of TessarinApp, TessarinWatchdog, TessarinUser and TessarinClient, in this
  // order, to the list.
  virtual void prepareFlagFiles();

  // Writes every missing flag file (one blank each) in list order; a file that cannot be written ends
  // the run with the error "Unable to create <path>" and nothing is stopped. Then terminates the
  // transfer client, the user process and the watchdog. Errors of the environment, the launcher and
  // the termination leave the call.
  void run();

 protected:
  std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<TesAppLauncher> launcher_;
  std::vector<fileops::FilePath> flagFiles_;
  std::shared_ptr<logger::logger> log_;
};
