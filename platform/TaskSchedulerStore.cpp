#include "platform/TaskSchedulerStore.h"

namespace platform {

namespace {

const std::string kTasksKey = "Software\\Tessarin\\TaskScheduler\\Tasks\\";

}  // namespace

TaskSchedulerStore::TaskSchedulerStore() : registry_() {}

TaskSchedulerStore::TaskSchedulerStore(RegistryStore registry) : registry_(std::move(registry)) {}

std::optional<ScheduledTaskDefinition> TaskSchedulerStore::find(const std::string& name) const {
  const std::string key = kTasksKey + name;
  if (name.empty() || registry_.readString(RegistryHive::CurrentUser, key, "Name") != name) return std::nullopt;
  ScheduledTaskDefinition task;
  task.command = registry_.readString(RegistryHive::CurrentUser, key, "Command").value_or("");
  task.arguments = registry_.readString(RegistryHive::CurrentUser, key, "Arguments").value_or("");
  task.interval = registry_.readString(RegistryHive::CurrentUser, key, "Interval").value_or("");
  task.enabled = registry_.readDword(RegistryHive::CurrentUser, key, "Enabled").value_or(0) != 0;
  return task;
}

bool TaskSchedulerStore::put(const std::string& name, const ScheduledTaskDefinition& task) {
  if (name.empty()) return false;
  const std::string key = kTasksKey + name;
  return registry_.deleteKey(RegistryHive::CurrentUser, key) &&
         registry_.writeString(RegistryHive::CurrentUser, key, "Command", task.command) &&
         registry_.writeString(RegistryHive::CurrentUser, key, "Arguments", task.arguments) &&
         registry_.writeString(RegistryHive::CurrentUser, key, "Interval", task.interval) &&
         registry_.writeDword(RegistryHive::CurrentUser, key, "Enabled", task.enabled ? 1 : 0) &&
         registry_.writeString(RegistryHive::CurrentUser, key, "Name", name);
}

TaskSchedulerStore::Change TaskSchedulerStore::setEnabled(const std::string& name, bool enabled) {
  if (!find(name)) return Change::missing;
  return registry_.writeDword(RegistryHive::CurrentUser, kTasksKey + name, "Enabled", enabled ? 1 : 0)
             ? Change::done
             : Change::failed;
}

TaskSchedulerStore::Change TaskSchedulerStore::remove(const std::string& name) {
  if (!find(name)) return Change::missing;
  return registry_.deleteKey(RegistryHive::CurrentUser, kTasksKey + name) ? Change::done : Change::failed;
}

}  // namespace platform
