#pragma once
// The Task Scheduler stand-in: the per-user scheduled tasks of the application, kept as state in the
// registry stand-in's file (RegistryStore), one key per task under
// HKCU "Software\Tessarin\TaskScheduler\Tasks\<name>" with the values "Name", "Command", "Arguments",
// "Interval" (the repetition as "PT<minutes>M"), "Enabled" (1 or 0), "Hidden" (1 or 0) and "Definition"
// (the task's definition text as it was registered). Nothing on this system runs the tasks; the state is
// what the application's programs register, switch and ask about.
//
// Task names compare exactly (the registry's key paths do not, so the stored "Name" decides). Hidden
// tasks are left out of the listing and are not found, as a folder's task list leaves them out; they are
// still replaced and removed by name. A task is written with "Name" last and removed by deleting its
// key, so a write cut short leaves no task that can be found. Every operation reads the file anew;
// writes are atomic per value (RegistryStore). No operation throws.

#include <optional>
#include <string>
#include <vector>

#include "platform/RegistryStore.h"

namespace platform {

struct ScheduledTaskDefinition {
  std::string command;     // the program's full path
  std::string arguments;   // its argument text
  std::string interval;    // "PT15M"
  std::string definition;  // the whole definition text
  bool enabled = true;
  bool hidden = false;
};

class TaskSchedulerStore {
 public:
  enum class Change { done, missing, failed };

  // The tasks of the default registry stand-in file.
  TaskSchedulerStore();
  explicit TaskSchedulerStore(RegistryStore registry);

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
};

}  // namespace platform
