/*
 * Holds delayed tasks in a table keyed by id until they fire, are cancelled or the scheduler
 * stops. scheduleTask enters and starts a task under the tasks lock; once it has fired,
 * notifyTaskFired publishes its id, and handleTaskFired on the notifier's thread removes it
 * through cancelTask. start has an effect only before stop, since stopping_ is never reset.
 */
#include "modules/TaskScheduler.h"

#include "modules/EventNotifier.h"

namespace {

const char kTaskIdKey[] = "taskID";

}  // namespace

TaskScheduler::TaskScheduler() : TaskScheduler(std::chrono::seconds(1)) {}

TaskScheduler::TaskScheduler(std::chrono::milliseconds secondLength)
    : notifier_(std::make_shared<EventNotifier>()),
      log_(logger::get_logger("TaskScheduler")),
      secondLength_(secondLength) {}

TaskScheduler::~TaskScheduler() {
  stop();
  // Comes after stop has unsubscribed, so the notices drained here cannot call back into this
  // half-destroyed object.
  notifier_.reset();  // runs the notices still queued (they reach no handler) and ends its thread
}

void TaskScheduler::start() {
  if (subscribed_ || stopping_) return;
  subscription_ = notifier_->subscribe(SCHEDULED_TASK_FIRED, [this](UserCommandMessage& m) { handleTaskFired(m); });
  subscribed_ = true;
}

void TaskScheduler::stop() {
  if (stopping_.exchange(true)) {
    if (log_->is_enabled(logger::trace)) log_->trace("already stopped");
    return;
  }
  if (subscribed_) {
    notifier_->unsubscribe(subscription_);  // waits for a running handler, drops queued notices
    subscribed_ = false;
  }
  // Taken only after unsubscribe has returned: a running handler needs this lock in cancelTask, so
  // waiting for it with the lock held would deadlock.
  std::lock_guard<std::mutex> lock(tasksLock_);
  for (auto& entry : tasks_) entry.second->stop();
  tasks_.clear();
}

std::string TaskScheduler::scheduleTask(std::uint32_t delaySeconds, std::function<void()> task) {
  if (stopping_) {
    if (log_->is_enabled(logger::info)) log_->info("Will not start task because app is trying to shut down");
    return std::string();
  }
  if (delaySeconds == 0) {
    const std::uint32_t raised = 1;
    if (log_->is_enabled(logger::warning))
      log_->warning("Task delay is ", delaySeconds, " which is too small. Setting delay to ", '"', raised, '"',
                    " seconds");
    delaySeconds = raised;
  }
  auto scheduled = std::make_shared<ScheduledTask>(
      delaySeconds, std::move(task), [this](const std::string& id) { notifyTaskFired(id); }, secondLength_);
  const std::string id = scheduled->getId();
  std::lock_guard<std::mutex> lock(tasksLock_);
  // A stop that began since the check above has emptied the table or will: keep nothing for it.
  if (stopping_) {
    if (log_->is_enabled(logger::info)) log_->info("Will not start task because app is trying to shut down");
    return std::string();
  }
  // Entered before it is started, so a task that fires very early is already in the table; its
  // notice waits in cancelTask for the lock held here.
  tasks_[id] = scheduled;
  try {
    scheduled->start();
  } catch (...) {
    // A task that failed to start would never fire, so its entry would otherwise stay until stop.
    tasks_.erase(id);
    throw;
  }
  return id;
}

void TaskScheduler::cancelTask(const std::string& taskId) {
  std::shared_ptr<ScheduledTask> task;
  std::lock_guard<std::mutex> lock(tasksLock_);
  auto found = tasks_.find(taskId);
  if (found == tasks_.end()) return;
  task = std::move(found->second);
  tasks_.erase(found);
  task.reset();  // the last reference: stops the task and joins its timer thread
}

bool TaskScheduler::hasTask(const std::string& taskId) {
  std::lock_guard<std::mutex> lock(tasksLock_);
  return tasks_.count(taskId) != 0;
}

void TaskScheduler::notifyTaskFired(const std::string& taskId) {
  UserCommandMessage fired(SCHEDULED_TASK_FIRED);
  fired.setValue(kTaskIdKey, taskId);
  notifier_->publish(fired);
}

// A fired task leaves the same way as a cancelled one; if cancelTask was called meanwhile, the id
// is no longer found and nothing happens.
void TaskScheduler::handleTaskFired(UserCommandMessage& message) { cancelTask(message.getValue(kTaskIdKey)); }
