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
// names). What it counts and ends is this installation's only (WinProcessFinder for the folder): the
// calling user's processes whose program file is that file of the application folder. A program of the
// same name in another folder, or one that another user runs, is never counted, signalled or waited for.
// Tests give names of their own.
class WinProcessManipulator : public IProcessManipulator {
 public:
  // How long `terminate` waits for each killed process to end.
  static constexpr std::chrono::milliseconds kTerminateWait{20000};
  // The wait result reported when a killed process has not ended in time.
  static constexpr int kWaitTimeout = 258;

  explicit WinProcessManipulator(const fileops::FilePath& basePath, ProgramNames names = ProgramNames());
  ~WinProcessManipulator() override;

  // Kills every process of this installation called `name` (SIGKILL) and waits up to kTerminateWait
  // for each. A process that ends before it is reached counts as ended, and so does one whose id now
  // names a process that is not the installation's or whose program file cannot be read: that one is
  // never signalled. Another user's process, or one of the same name from another folder, neither
  // stops nor fails the call. Throws std::runtime_error at the first process that cannot be opened,
  // killed or waited for; the ones after it are left alone.
  void terminate(const fileops::FilePath& name) override;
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
  // That text, for the programs that start a checked copy themselves.
  static std::string startFailureText(const std::string& path, const std::string& arguments, int error);
  // Starts `program` unless a process of this installation called `name` runs. Throws std::runtime_error
  // "Failed to check and launch process \"<name>\". " + the cause.
  void launchIfNotRunning(const fileops::FilePath& program, const fileops::FilePath& name);

 protected:
  // The ids of this installation's processes called `name`: a WinProcessFinder's answer for the folder.
  virtual std::vector<std::uint32_t> runningProcessIds(const fileops::FilePath& name);

 private:
  // The program called `name` in the application folder.
  fileops::FilePath program(const std::string& name) const;

  const fileops::FilePath basePath_;
  const ProgramNames names_;
};
