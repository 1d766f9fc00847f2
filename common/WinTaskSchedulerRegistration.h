#pragma once
// WinTaskSchedulerRegistration: the auto-launch task in the system's task scheduler (here the Task
// Scheduler stand-in, platform::TaskSchedulerStore). The task is named "TessarinApp_auto-launch_"
// followed by the user's name (the number of the user id when no account names it, with a debug line), is
// registered from the fixed task definition (AutoLaunchTaskDefinition.h) with the interval and the
// application folder's "TessarinApp.exe" put in, and runs that program with "--checkRunning".
//
// The scheduler must be usable when the object is made (the stand-in's file readable as a registry);
// when it is not, an error line says so and every operation logs "CoInitializeEx failed. No task
// scheduling will work in the Tessarin App" and returns false, and the task name has no user name.
//
// Finding the task lists the scheduler's tasks (hidden ones are not listed) and compares names
// exactly; an empty list is logged as an error. create always starts afresh: a task of that name is
// replaced, so a task that was disabled or points at another program is registered again, enabled,
// with this installation's launcher. disable and enableExisting only switch a registered task. remove
// deletes it by name (a missing task counts as removed).

#include <cstdint>
#include <memory>
#include <string>

#include "common/AutoLaunchRegistration.h"
#include "common/FilePath.h"
#include "common/ProgramNames.h"
#include "platform/TaskSchedulerStore.h"

class WinTaskSchedulerRegistration : public AutoLaunchRegistration {
 public:
  static constexpr const char* kTaskNamePrefix = "TessarinApp_auto-launch_";
  static constexpr const char* kArguments = "--checkRunning";
  static constexpr std::uint32_t kDefaultIntervalSeconds = 900;

  // The task runs the folder's program of names.app.
  explicit WinTaskSchedulerRegistration(const fileops::FilePath& appFolder, const ProgramNames& names = ProgramNames());
  WinTaskSchedulerRegistration(const fileops::FilePath& appFolder, platform::TaskSchedulerStore store,
                               const ProgramNames& names = ProgramNames());

  bool exists() override;
  bool create(std::uint32_t intervalSeconds) override;
  bool enableExisting() override;
  bool disable() override;
  bool enable(std::uint32_t intervalSeconds) override;
  bool remove();

  const std::string& taskName() const { return taskName_; }
  // "PT<minutes>M" for the seconds; below one minute the default's, with a warning.
  std::string intervalText(std::uint32_t intervalSeconds) const;

 private:
  std::string quotedName() const { return "\"" + taskName_ + "\""; }
  // False, with the error line, when the scheduler was not usable at construction.
  bool schedulerReady() const;
  // True when the scheduler lists a task of exactly taskName_, with the designed log lines.
  bool findTask() const;

  platform::TaskSchedulerStore store_;
  bool schedulerReady_;
  std::string taskName_;
  std::string exePath_;
};

// A WinTaskSchedulerRegistration on the base folder of the registered AppPathConfigurator; throws
// std::out_of_range "invalid map<K, T> key" when none is registered.
std::shared_ptr<AutoLaunchRegistration> createAutoLaunchRegistration();
