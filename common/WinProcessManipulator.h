#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "common/IProcessManipulator.h"
#include "common/ProgramNames.h"

// Starts the programs of one application folder and terminates processes. Holds no changing state;
// every operation makes the finder it needs, so calls may come from any thread.
//
// The programs are the files of `names` in the application folder (by default the application's own
// names); "running" means that a process of that file name runs anywhere on the machine, and terminate
// ends every process of a name. Tests give names of their own.
class WinProcessManipulator : public IProcessManipulator {
 public:
  // How long `terminate` waits for each killed process to end.
  static constexpr std::chrono::milliseconds kTerminateWait{20000};
  // The wait result reported when a killed process has not ended in time.
  static constexpr int kWaitTimeout = 258;

  explicit WinProcessManipulator(const fileops::FilePath& basePath, ProgramNames names = ProgramNames());
  ~WinProcessManipulator() override;

  // Kills every process of the program (SIGKILL) and waits up to kTerminateWait for each. A process
  // that ends before it is reached counts as ended, and so does one whose id now names a process whose
  // program file is another or cannot be read: that one is never signalled. Throws std::runtime_error
  // at the first process that cannot be opened, killed or waited for; the ones after it are left alone.
  void terminate(const fileops::FilePath& name) override;
  // terminate, narrowed to what this installation runs: the processes of the calling user (real user
  // id) whose program file is called `name` and lies in the application folder itself (links
  // resolved). A process of that name that another user runs, or whose program file lies elsewhere,
  // is never signalled and neither stops nor fails the call. Throws as terminate does for the
  // processes it does end.
  void terminateInstalled(const fileops::FilePath& name);
  void launchApp(const std::string& arguments) override;
  void launchWatchdog() override;  // names.watchdog
  void launchUser() override;      // names.user
  void launchClient() override;    // names.client

  // startProcess without arguments.
  virtual void launch(const fileops::FilePath& program);

  // Starts `program` with the arguments of `arguments` (UTF-8, split as the Microsoft C runtime splits
  // a command line) without waiting for it. Throws std::runtime_error "Could not open process \"<path>\"
  // with args \"<arguments>\". Windows Error: <errno>" when it cannot be started.
  void startProcess(const fileops::FilePath& program, const std::string& arguments);
  // Starts `program` unless a process called `name` runs. Throws std::runtime_error
  // "Failed to check and launch process \"<name>\". " + the cause.
  void launchIfNotRunning(const fileops::FilePath& program, const fileops::FilePath& name);

 protected:
  // The ids of the processes called `name`: a new WinProcessFinder's answer.
  virtual std::vector<std::uint32_t> runningProcessIds(const fileops::FilePath& name);

 private:
  // The program called `name` in the application folder.
  fileops::FilePath program(const std::string& name) const;
  // The body of both terminate calls: the processes called `name` for which `isTarget(id, program file)`
  // holds, asked again once each is opened.
  void terminateWhere(const fileops::FilePath& name,
                      const std::function<bool(std::uint32_t, const std::string&)>& isTarget);

  const fileops::FilePath basePath_;
  const ProgramNames names_;
};
