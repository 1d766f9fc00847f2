#pragma once
// The Task Scheduler stand-in: the per-user scheduled tasks of the application, kept as state in the
// registry stand-in's file (RegistryStore), one key per task under
// HKCU "Software\Tessarin\TaskScheduler\Tasks\<name>" with the values "Name", "Command", "Arguments",
// "Interval" (the repetition as "PT<minutes>M"), "Enabled" (1 or 0), "Hidden" (1 or 0) and "Definition"
// (the task's definition text as it was registered). Nothing on this system runs the tasks; the state is
// what the application's programs register, switch and ask about.
//
// Where the user's service manager runs (SystemdUserTimer::ofUser), every task is also a systemd user
// timer that runs it: put installs and enables (or disables) it, setEnabled switches it, remove
// deletes it, and find gives the task only while its units are installed (so that a task whose units
// were removed is registered again). A failure of the service manager fails the operation.
//
// Task names compare exactly (the registry's key paths do not, so the stored "Name" decides). Hidden
// tasks are left out of the listing and are not found, as a folder's task list leaves them out; they are
// still replaced and removed by name. A task is replaced whole in one write of the file
// (RegistryStore::replaceKey): a write that fails (a full disk) leaves the old task as it was, never a
// part of the new one or none. Every operation reads the file anew. No operation throws.

#include <optional>
#include <string>
#include <vector>

#include "platform/RegistryStore.h"
#include "platform/ScheduledTaskDefinition.h"
#include "platform/SystemdUserTimer.h"

namespace platform {

class TaskSchedulerStore {
 public:
  enum class Change { done, missing, failed };

  // The tasks of the default registry stand-in file, with the user's service manager when it runs.
  TaskSchedulerStore();
  // The registry stand-in alone (timers: none), or with the timers given.
  explicit TaskSchedulerStore(RegistryStore registry, std::optional<SystemdUserTimer> timers = std::nullopt);

  // Whether the tasks run as user timers.
  bool runsTimers() const { return timers_.has_value(); }

  // 0 when the store can be used (its file is missing or holds a registry), else the error number.
  long check() const;

  // The names of the tasks that are not hidden; nullopt when the store cannot be read.
  std::optional<std::vector<std::string>> names() const;
  // The task of exactly that name, unless it is hidden.
  std::optional<ScheduledTaskDefinition> find(const std::string& name) const;
  // Registers the task, replacing one of that name; false when the file cannot be written.
  bool put(const std::string& name, const ScheduledTaskDefinition& task);
  Change setEnabled(const std::string& name, bool enabled);
  Change remove(const std::string& name);

 private:
  RegistryStore registry_;
  std::optional<SystemdUserTimer> timers_;
};

}  // namespace platform
