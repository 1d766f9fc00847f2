#pragma once
// TaskScheduler: runs a function once, a given number of whole seconds from now, unless it is
// cancelled first. A module of the user process, registered under its own class; the watched-folder
// delivery uses it for polls, waits, completeness checks and retries.
//
// Each task is a ScheduledTask: its timer thread waits the delay, starts the function on a detached
// thread and reports back. The report travels as a user command of type SCHEDULED_TASK_FIRED (payload
// key "taskID") over a private EventNotifier, whose delivery thread forgets the task: forgetting
// joins the task's timer thread, which must not happen on that thread itself.
//
// Guarantees: a task cancelled before its delay ends never runs, and cancelTask returns once its timer
// thread has ended; a function already started runs to its end on its own thread (it must not rely on
// its scheduler, and must catch its own exceptions; one that escapes is logged and dropped). stop is
// final: it refuses every later task and returns only after the timer thread of every pending task has
// ended; none of them runs afterwards. Before start the tasks still fire, but stay in the table until
// cancelled or stopped (their notice has no handler yet).
//
// Threads and locks: scheduleTask and cancelTask may be called from any thread, a task function and a
// notifier handler included. The tasks lock guards the table; it is held while a task is started or
// stopped (joining a timer thread, which never takes it). `stopping` is one atomic exchange, so of two
// concurrent stops exactly one does the work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "modules/ScheduledTask.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"

class TaskScheduler : public IProcessModule {
 public:
  TaskScheduler();
  // `secondLength` is how long one second of a delay lasts: one second, except in tests.
  explicit TaskScheduler(std::chrono::milliseconds secondLength);
  // Stops (a second stop only logs), then lets the private notifier run what it still holds.
  ~TaskScheduler() override;

  std::string getModuleName() override { return "TaskScheduler"; }
  void initialize() override {}
  // Subscribes the fired-task handler on the private notifier (once; not after stop).
  void start() override;
  void stop() override;
  void cleanup() override {}

  // The new task's id, or empty text (with the info line "Will not start task because app is trying
  // to shut down": the normal end of a retry or a poll at shutdown) once stop has begun. A delay of 0
  // is raised to 1 with a warning line; every other delay is used as it is. An empty function is kept
  // but never fires. std::system_error when the timer thread cannot be created (nothing is kept then).
  virtual std::string scheduleTask(std::uint32_t delaySeconds, std::function<void()> task);
  // Forgets the task before it fires; an unknown or already fired id changes nothing.
  virtual void cancelTask(const std::string& taskId);

  // The same two requests under the names the watched-folder delivery uses.
  std::string schedule(std::uint32_t delaySeconds, std::function<void()> task) {
    return scheduleTask(delaySeconds, std::move(task));
  }
  void cancel(const std::string& taskId) { cancelTask(taskId); }

  // Whether the task is still in the table (pending, or fired and not yet forgotten).
  bool hasTask(const std::string& taskId);

 private:
  // On the task's timer thread, just after its function was started: publishes the fired notice.
  void notifyTaskFired(const std::string& taskId);
  // On the private notifier's delivery thread: forgets the task of the notice's "taskID".
  void handleTaskFired(UserCommandMessage& message);

  std::map<std::string, std::shared_ptr<ScheduledTask>> tasks_;
  std::shared_ptr<IEventNotifier> notifier_;
  std::mutex tasksLock_;  // guards tasks_
  std::atomic<bool> stopping_{false};
  LoggerPtr log_;
  SubscriptionId subscription_;
  bool subscribed_ = false;  // start and stop run on the controller's thread
  const std::chrono::milliseconds secondLength_;
};
