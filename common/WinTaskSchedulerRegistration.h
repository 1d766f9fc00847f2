#pragma once
// WinTaskSchedulerRegistration: the auto-launch task in the system's task scheduler (here the Task
// Scheduler stand-in, platform::TaskSchedulerStore). The task is named "TessarinApp_auto-launch_"
// followed by the user's name (without it when the name cannot be found, with an error line), runs
// the application folder's "TessarinApp.exe" with "--checkRunning", and repeats every interval.
//
// create always starts afresh: a task of that name is replaced, so a task that was disabled or points
// at another program is registered again, enabled, with this installation's launcher. disable and
// enableExisting only switch a registered task. remove deletes it (a missing task counts as removed).

#include <cstdint>
#include <memory>
#include <string>

#include "common/AutoLaunchRegistration.h"
#include "common/FilePath.h"
#include "platform/TaskSchedulerStore.h"

class WinTaskSchedulerRegistration : public AutoLaunchRegistration {
 public:
  static constexpr const char* kTaskNamePrefix = "TessarinApp_auto-launch_";
  static constexpr const char* kArguments = "--checkRunning";
  static constexpr std::uint32_t kDefaultIntervalSeconds = 900;

  explicit WinTaskSchedulerRegistration(const fileops::FilePath& appFolder);
  WinTaskSchedulerRegistration(const fileops::FilePath& appFolder, platform::TaskSchedulerStore store);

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

  platform::TaskSchedulerStore store_;
  std::string taskName_;
  std::string exePath_;
};

// A WinTaskSchedulerRegistration on the base folder of the registered AppPathConfigurator; throws
// std::out_of_range "invalid map<K, T> key" when none is registered.
std::shared_ptr<AutoLaunchRegistration> createAutoLaunchRegistration();
