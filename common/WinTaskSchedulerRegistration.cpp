/*
 * Keeps a scheduled task for the current user that starts the application at a fixed interval. The
 * constructor settles what the later calls share: whether the task store can be used, the task's
 * name and the program's path. Each operation first asks schedulerReady and then works on
 * taskName_ in the store; failures are logged and returned as false. enable writes the whole task
 * through create, while enableExisting and disable only switch a task that is already there.
 */
#include "common/WinTaskSchedulerRegistration.h"

#include <algorithm>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/AppPathConfigurator.h"
#include "common/AutoLaunchTaskDefinition.h"
#include "common/WinAppEnvironment.h"
#include "common/WindowsErrorMessage.h"
#include "modules/base/ServiceContainer.h"
#include "platform/UserName.h"

namespace {

// Logged with the system's error text when the constructor finds the store unusable, and without
// it by each later call.
const char* const kSchedulerUnusable = "CoInitializeEx failed. No task scheduling will work in the Tessarin App";

}  // namespace

WinTaskSchedulerRegistration::WinTaskSchedulerRegistration(const fileops::FilePath& appFolder,
                                                           const ProgramNames& names)
    : WinTaskSchedulerRegistration(appFolder, platform::TaskSchedulerStore(), names) {}

WinTaskSchedulerRegistration::WinTaskSchedulerRegistration(const fileops::FilePath& appFolder,
                                                           platform::TaskSchedulerStore store,
                                                           const ProgramNames& names)
    : store_(std::move(store)),
      schedulerReady_(true),
      taskName_(kTaskNamePrefix),
      exePath_(WinAppEnvironment(appFolder, names).getAppExePath().getUtf8String()) {
  // An unusable store does not make the constructor throw. taskName_ then stays the bare prefix,
  // which is never used on the store because every operation stops at schedulerReady.
  if (const long error = store_.check()) {
    schedulerReady_ = false;
    if (log_->is_enabled(logger::error))
      log_->error(kSchedulerUnusable, ". ", getWindowsErrorMessage(static_cast<unsigned>(error)));
    return;
  }
  if (const auto user = platform::currentUserName()) {
    if (log_->is_enabled(logger::trace)) log_->trace("found user name: ", *user);
    taskName_ += *user;
  } else {
    // A user id that no account names (a container's user, a directory service that is down): its
    // number tells this user's task from another's as well as a name would.
    const int cause = errno;
    const std::string uid = std::to_string(::geteuid());
    if (log_->is_enabled(logger::debug))
      log_->debug("no account name for user id ", uid, cause ? " (" + std::string(std::strerror(cause)) + ")" : "",
                  "; the task is named with the number");
    taskName_ += uid;
  }
}

// Logs on every refused call, not just once, so each operation that fails for this reason leaves
// its own line.
bool WinTaskSchedulerRegistration::schedulerReady() const {
  if (!schedulerReady_ && log_->is_enabled(logger::error)) log_->error(kSchedulerUnusable);
  return schedulerReady_;
}

// False stands for three cases: the list could not be read, it is empty, or it lacks this task.
// The first two are logged as errors, the last only at debug level. The state of the task, enabled
// or not, plays no part.
bool WinTaskSchedulerRegistration::findTask() const {
  const auto names = store_.names();
  if (!names) {
    if (log_->is_enabled(logger::error)) log_->error("Cannot get the registered tasks");
    return false;
  }
  if (names->empty()) {
    if (log_->is_enabled(logger::error))
      log_->error("Cannot get tasks from collection because there are no tasks in collection");
    return false;
  }
  // The whole name has to match, letter case included, so a task of another user, which shares the
  // prefix, is not taken for this one.
  if (std::find(names->begin(), names->end(), taskName_) != names->end()) {
    if (log_->is_enabled(logger::trace)) log_->trace("Found App's scheduled task ", quotedName());
    return true;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("Did not find App's scheduled task ", quotedName());
  return false;
}

bool WinTaskSchedulerRegistration::exists() {
  if (log_->is_enabled(logger::trace)) log_->trace("checking if scheduled task ", quotedName(), " exists");
  return schedulerReady() && findTask();
}

std::string WinTaskSchedulerRegistration::intervalText(std::uint32_t intervalSeconds) const {
  // Whole minutes only, the rest is dropped: 90 seconds give 1 and "PT1M", 3600 give 60 and
  // "PT60M". Anything below 60 gives 0 and falls back to the default.
  std::uint32_t minutes = intervalSeconds / 60;
  if (minutes < 1) {
    if (log_->is_enabled(logger::warning))
      log_->warning("invalid auto launch interval. Should be at least 1 minute. Using default: ",
                    kDefaultIntervalSeconds);
    minutes = kDefaultIntervalSeconds / 60;
  }
  // An ISO 8601 duration, always in minutes; hours are not split off.
  return "PT" + std::to_string(minutes) + "M";
}

// Does not look for an existing task first; the complete definition is handed to the store each
// time.
bool WinTaskSchedulerRegistration::create(std::uint32_t intervalSeconds) {
  if (log_->is_enabled(logger::debug)) log_->debug("creating scheduled task ", quotedName());
  if (!schedulerReady()) return false;
  platform::ScheduledTaskDefinition task;
  task.command = exePath_;
  task.arguments = kArguments;
  task.interval = intervalText(intervalSeconds);
  // Built from the same interval text and path as the fields above. The two have to agree, so a
  // change to one of these values belongs in front of both uses.
  task.definition = autoLaunchTaskDefinition(task.interval, exePath_);
  task.enabled = true;
  if (store_.put(taskName_, task)) return true;
  if (log_->is_enabled(logger::error)) log_->error("Error saving task ", quotedName());
  return false;
}

bool WinTaskSchedulerRegistration::enableExisting() {
  if (log_->is_enabled(logger::debug)) log_->debug("enabling scheduled task ", quotedName());
  // A task that is not there is not created: the caller gets false and has to use enable for that.
  if (!schedulerReady() || !findTask()) return false;
  const auto change = store_.setEnabled(taskName_, true);
  // Only a failed change is logged as an error. A task that vanished after findTask saw it gives
  // false without an error line here.
  if (change == platform::TaskSchedulerStore::Change::failed && log_->is_enabled(logger::error))
    log_->error("Failed to enable scheduled task ", quotedName());
  return change == platform::TaskSchedulerStore::Change::done;
}

bool WinTaskSchedulerRegistration::disable() {
  if (log_->is_enabled(logger::debug)) log_->debug("disabling scheduled task ", quotedName());
  if (!schedulerReady()) return false;
  // A task that findTask does not report is treated as missing without calling setEnabled. The
  // store can also answer missing itself, when the task goes away between the two steps; both end
  // in the same case below.
  const auto change = findTask() ? store_.setEnabled(taskName_, false) : platform::TaskSchedulerStore::Change::missing;
  switch (change) {
    case platform::TaskSchedulerStore::Change::done:
      return true;
    case platform::TaskSchedulerStore::Change::missing:
      if (log_->is_enabled(logger::warning))
        log_->warning("Failed to disable scheduled task ", quotedName(),
                      " because it could not be found. Treating it as if it was disabled");
      // Success, because a task that does not exist cannot start the application either.
      return true;
    case platform::TaskSchedulerStore::Change::failed:
      break;
  }
  if (log_->is_enabled(logger::error)) log_->error("Failed to disable scheduled task ", quotedName());
  return false;
}

// Goes through create even when the task exists, so that a new interval or a moved program gets
// into the stored task, which switching it on alone would not do.
bool WinTaskSchedulerRegistration::enable(std::uint32_t intervalSeconds) {
  const bool created = create(intervalSeconds);
  if (created) {
    if (log_->is_enabled(logger::info))
      log_->info("Successfully enabled scheduled task called ", quotedName(), " to check on Tessarin App every ",
                 intervalSeconds, " seconds");
  } else if (log_->is_enabled(logger::error)) {
    log_->error("Failed to create a scheduled task called ", quotedName(),
                " to check on the Tessarin App. App may not recover from issues");
  }
  return created;
}

bool WinTaskSchedulerRegistration::remove() {
  if (log_->is_enabled(logger::trace)) log_->trace("deleting scheduled task ", quotedName());
  if (!schedulerReady()) return false;
  // Needs no findTask first, because the store's answer tells a missing task from a failed
  // deletion.
  switch (store_.remove(taskName_)) {
    case platform::TaskSchedulerStore::Change::done:
      return true;
    case platform::TaskSchedulerStore::Change::missing:
      if (log_->is_enabled(logger::debug))
        log_->debug("task ", quotedName(), " cannot be deleted because it does not exist");
      // Counts as success, so removing twice is harmless and callers need not ask exists
      // beforehand.
      return true;
    case platform::TaskSchedulerStore::Change::failed:
      break;
  }
  if (log_->is_enabled(logger::error)) log_->error("Failed to delete task ", quotedName());
  return false;
}

std::shared_ptr<AutoLaunchRegistration> createAutoLaunchRegistration() {
  // The folder comes from the AppPathConfigurator in the ServiceContainer, so that service has to
  // be registered before this is called. The program names are the defaults.
  return std::make_shared<WinTaskSchedulerRegistration>(ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath());
}
