/*
 * Keeps each scheduled task as a registry key below kTasksFolder and, when timers_ is set, also as
 * systemd units. A task is then listed or found only if both sides have it; without timers_ the
 * registry alone counts. Changes go to the timers first and to the registry after that, so what
 * the service manager refuses is not recorded as done. Hidden tasks are left out of names, find
 * and setEnabled, but remove takes them too.
 */
#include "platform/TaskSchedulerStore.h"

namespace platform {

namespace {

const std::string kTasksFolder = "Software\\Tessarin\\TaskScheduler\\Tasks";
const std::string kTasksKey = kTasksFolder + "\\";
constexpr RegistryHive kHive = RegistryHive::CurrentUser;

}  // namespace

// ofUser runs systemctl, so constructing the default store starts a process and waits for it.
TaskSchedulerStore::TaskSchedulerStore() : registry_(), timers_(SystemdUserTimer::ofUser()) {}

TaskSchedulerStore::TaskSchedulerStore(RegistryStore registry, std::optional<SystemdUserTimer> timers)
    : registry_(std::move(registry)), timers_(std::move(timers)) {}

long TaskSchedulerStore::check() const { return registry_.openHive(kHive); }

std::optional<std::vector<std::string>> TaskSchedulerStore::names() const {
  const auto keys = registry_.subKeyNames(kHive, kTasksFolder);
  // nullopt is passed on, so callers can tell it from an empty list of tasks.
  if (!keys) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& key : *keys) {
    const auto name = registry_.readString(kHive, kTasksKey + key, "Name");
    // A key without a "Name" value is skipped, and a missing "Hidden" counts as visible.
    if (name && registry_.readDword(kHive, kTasksKey + key, "Hidden").value_or(0) == 0 &&
        (!timers_ || timers_->exists(*name)))
      names.push_back(*name);
  }
  return names;
}

std::optional<ScheduledTaskDefinition> TaskSchedulerStore::find(const std::string& name) const {
  const std::string key = kTasksKey + name;
  // The stored "Name" must equal the requested one exactly. An absent value compares unequal too,
  // so a missing key also ends here.
  if (name.empty() || registry_.readString(kHive, key, "Name") != name) return std::nullopt;
  ScheduledTaskDefinition task;
  task.hidden = registry_.readDword(kHive, key, "Hidden").value_or(0) != 0;
  if (task.hidden) return std::nullopt;
  // Missing values read as empty text, and a missing "Enabled" as off, so an incomplete key still
  // gives a task.
  task.command = registry_.readString(kHive, key, "Command").value_or("");
  task.arguments = registry_.readString(kHive, key, "Arguments").value_or("");
  task.interval = registry_.readString(kHive, key, "Interval").value_or("");
  task.definition = registry_.readString(kHive, key, "Definition").value_or("");
  task.enabled = registry_.readDword(kHive, key, "Enabled").value_or(0) != 0;
  if (timers_ && !timers_->exists(name)) return std::nullopt;
  return task;
}

bool TaskSchedulerStore::put(const std::string& name, const ScheduledTaskDefinition& task) {
  if (name.empty()) return false;
  const std::string key = kTasksKey + name;
  // A task the service manager refused is registered nowhere.
  if (timers_ && !timers_->install(name, task)) {
    // This deletes the entry of an older task of the same name as well, so a refused replacement
    // does not leave the old one registered.
    registry_.deleteKey(kHive, key);
    return false;
  }
  // One write of the store: the task is the old one or the whole new one, whatever fails.
  return registry_.replaceKey(kHive, key,
                              {{"Command", RegistryValue::plainText(task.command)},
                               {"Arguments", RegistryValue::plainText(task.arguments)},
                               {"Interval", RegistryValue::plainText(task.interval)},
                               {"Definition", RegistryValue::plainText(task.definition)},
                               {"Enabled", RegistryValue::dword(task.enabled ? 1 : 0)},
                               {"Hidden", RegistryValue::dword(task.hidden ? 1 : 0)},
                               {"Name", RegistryValue::plainText(name)}}) == 0;
}

TaskSchedulerStore::Change TaskSchedulerStore::setEnabled(const std::string& name, bool enabled) {
  // A hidden task counts as missing here, and so does one whose units are gone while timers_ is
  // set.
  if (!find(name)) return Change::missing;
  if (timers_ && !timers_->setEnabled(name, enabled)) return Change::failed;
  return registry_.writeDword(kHive, kTasksKey + name, "Enabled", enabled ? 1 : 0) ? Change::done : Change::failed;
}

TaskSchedulerStore::Change TaskSchedulerStore::remove(const std::string& name) {
  // By name, hidden or not; units left without their registry entry go too.
  const bool timer = !name.empty() && timers_ && timers_->exists(name);
  if (timer && !timers_->remove(name)) return Change::failed;
  // An empty name would make the key kTasksKey itself, the folder of all tasks, so it must not
  // reach deleteKey. A key whose "Name" differs is left alone.
  if (name.empty() || registry_.readString(kHive, kTasksKey + name, "Name") != name)
    return timer ? Change::done : Change::missing;
  return registry_.deleteKey(kHive, kTasksKey + name) ? Change::done : Change::failed;
}

}  // namespace platform
