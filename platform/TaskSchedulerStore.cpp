#include "platform/TaskSchedulerStore.h"

namespace platform {

namespace {

const std::string kTasksFolder = "Software\\Tessarin\\TaskScheduler\\Tasks";
const std::string kTasksKey = kTasksFolder + "\\";
constexpr RegistryHive kHive = RegistryHive::CurrentUser;

}  // namespace

TaskSchedulerStore::TaskSchedulerStore() : registry_() {}

TaskSchedulerStore::TaskSchedulerStore(RegistryStore registry) : registry_(std::move(registry)) {}

long TaskSchedulerStore::check() const { return registry_.openHive(kHive); }

std::optional<std::vector<std::string>> TaskSchedulerStore::names() const {
  const auto keys = registry_.subKeyNames(kHive, kTasksFolder);
  if (!keys) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& key : *keys) {
    const auto name = registry_.readString(kHive, kTasksKey + key, "Name");
    if (name && registry_.readDword(kHive, kTasksKey + key, "Hidden").value_or(0) == 0) names.push_back(*name);
  }
  return names;
}

std::optional<ScheduledTaskDefinition> TaskSchedulerStore::find(const std::string& name) const {
  const std::string key = kTasksKey + name;
  if (name.empty() || registry_.readString(kHive, key, "Name") != name) return std::nullopt;
  ScheduledTaskDefinition task;
  task.hidden = registry_.readDword(kHive, key, "Hidden").value_or(0) != 0;
  if (task.hidden) return std::nullopt;
  task.command = registry_.readString(kHive, key, "Command").value_or("");
  task.arguments = registry_.readString(kHive, key, "Arguments").value_or("");
  task.interval = registry_.readString(kHive, key, "Interval").value_or("");
  task.definition = registry_.readString(kHive, key, "Definition").value_or("");
  task.enabled = registry_.readDword(kHive, key, "Enabled").value_or(0) != 0;
  return task;
}

bool TaskSchedulerStore::put(const std::string& name, const ScheduledTaskDefinition& task) {
  if (name.empty()) return false;
  const std::string key = kTasksKey + name;
  return registry_.deleteKey(kHive, key) && registry_.writeString(kHive, key, "Command", task.command) &&
         registry_.writeString(kHive, key, "Arguments", task.arguments) &&
         registry_.writeString(kHive, key, "Interval", task.interval) &&
         registry_.writeString(kHive, key, "Definition", task.definition) &&
         registry_.writeDword(kHive, key, "Enabled", task.enabled ? 1 : 0) &&
         registry_.writeDword(kHive, key, "Hidden", task.hidden ? 1 : 0) &&
         registry_.writeString(kHive, key, "Name", name);
}

TaskSchedulerStore::Change TaskSchedulerStore::setEnabled(const std::string& name, bool enabled) {
  if (!find(name)) return Change::missing;
  return registry_.writeDword(kHive, kTasksKey + name, "Enabled", enabled ? 1 : 0) ? Change::done : Change::failed;
}

TaskSchedulerStore::Change TaskSchedulerStore::remove(const std::string& name) {
  // By name, hidden or not.
  if (name.empty() || registry_.readString(kHive, kTasksKey + name, "Name") != name) return Change::missing;
  return registry_.deleteKey(kHive, kTasksKey + name) ? Change::done : Change::failed;
}

}  // namespace platform
