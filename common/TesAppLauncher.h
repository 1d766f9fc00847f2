#pragma once
// The desktop application's three processes (transfer client, user-interface process, watchdog)
// treated as one unit: how many of them run, stopping all three, and starting the missing ones. A
// partly running application is never topped up: it is stopped as a whole and started as a whole,
// always in the order client, user-interface process, watchdog.
//
// The programs are the files of `ProgramNames` in the application folder (the application's own
// names unless a test gives names of its own); "running" means that a process of this installation runs
// that file: the calling user's process whose program file is the one in the application folder
// (WinProcessFinder for the folder). Another installation's programs, and other users', are neither
// counted nor ended.
//
// A caller that is itself one of the three programs (the user-interface process stops the
// application when the user clears the logs or switches debug mode) would end itself at its own turn
// and never reach the programs after it. So the caller's own program is skipped at its turn and ended
// last, after the others.
//
// No lock and no state that changes after construction: two callers that act at once may interleave
// their starts and ends; each start checks just before it whether its program runs.

#include <memory>
#include <string>
#include <vector>

#include "common/FilePath.h"
#include "common/ProgramNames.h"

class IProcessFinder;
class IProcessManipulator;

namespace logger {
class logger;
}

class TesAppLauncher {
 public:
  // The programs of the application folder `appFolder`.
  explicit TesAppLauncher(const fileops::FilePath& appFolder, const ProgramNames& names = ProgramNames());
  // The programs that `manipulator` starts and ends, by the application's own names, counted
  // machine-wide (for callers that bring a manipulator of their own).
  explicit TesAppLauncher(std::shared_ptr<IProcessManipulator> manipulator);
  // Everything given. `ownProgram` is the calling program's file name ("" for none of the three).
  TesAppLauncher(std::shared_ptr<IProcessManipulator> manipulator, std::shared_ptr<IProcessFinder> finder,
                 const ProgramNames& names, std::string ownProgram);
  virtual ~TesAppLauncher();

  // Terminates every process of the client, then of the user-interface process, then of the watchdog,
  // the caller's own program last. The manipulator's std::runtime_error leaves at once, the programs
  // before it already handled.
  virtual void stopAll();
  // The same request under the name the log services use.
  void terminateAll() { stopAll(); }

  // Starts what is missing: nothing when all three run (a debug line); when one or two run, the
  // warning "Not all Tessarin App processes are running. Restarting" and stopAll; then the client,
  // the user-interface process and the watchdog, each unless a process of it runs. A failure to check
  // or start one leaves as the manipulator's std::runtime_error, naming the program; the programs
  // after it are not started.
  virtual void launchMissing();

  // How many of the three programs have at least one running process (0 to 3). A failure of the
  // process search throws std::runtime_error "Failed to verify Tessarin App process integrity. " +
  // its text.
  virtual unsigned countRunning();

 private:
  std::shared_ptr<IProcessManipulator> manipulator_;
  std::shared_ptr<IProcessFinder> finder_;
  const std::vector<fileops::FilePath> programs_;
  // Index into programs_ of the caller's own program, programs_.size() when it is none of them.
  std::size_t own_;
  std::shared_ptr<logger::logger> log_;
};
