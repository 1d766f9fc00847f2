#pragma once
// The Task Scheduler stand-in: the per-user scheduled tasks of the application, kept as state in the
// registry stand-in's file (RegistryStore), one key per task under
// HKCU "Software\Tessarin\TaskScheduler\Tasks\<name>" with the values "Name", "Command", "Arguments",
// "Interval" (the repetition as "PT<minutes>M") and "Enabled" (1 or 0). Nothing on this system runs the
// tasks; the state is what the application's programs register, switch and ask about.
//
// Task names compare exactly (the registry's key paths do not, so the stored "Name" decides). A task is
// written with "Name" last and removed by deleting its key, so a write cut short leaves no task that
// can be found. Every operation reads the file anew; writes are atomic per value (RegistryStore).
// No operation throws.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/RegistryStore.h"

namespace platform {

struct ScheduledTaskDefinition {
  std::string command;    // the program's full path
  std::string arguments;  // its argument text
  std::string interval;   // "PT15M"
  bool enabled = true;
};

class TaskSchedulerStore {
 public:
  enum class Change { done, missing, failed };

  // The tasks of the default registry stand-in file.
  TaskSchedulerStore();
  explicit TaskSchedulerStore(RegistryStore registry);

  std::optional<ScheduledTaskDefinition> find(const std::string& name) const;
  // Registers the task, replacing one of that name; false when the file cannot be written.
  bool put(const std::string& name, const ScheduledTaskDefinition& task);
  Change setEnabled(const std::string& name, bool enabled);
  Change remove(const std::string& name);

 private:
  RegistryStore registry_;
};

}  // namespace platform
