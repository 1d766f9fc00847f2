#pragma once
// ScheduledTask: one delayed job. After a delay of whole seconds its worker thread starts the action
// on a new detached thread and then, on the worker, calls onDone with the task's id. stop() before the
// delay ends means the action never runs and onDone is never called.
//
// Threads: the owner (construction, start, stop, destruction), the worker (run, fire, onDone) and the
// action's detached thread, which nobody joins: the action must not rely on the task or its owner
// still existing when it ends, and must not let an exception escape (one that does is logged and
// dropped, so the process goes on). onDone runs on the worker, so it must neither stop the task nor
// drop its last owner there (stop refuses to join from the worker).
//
// No lock of its own: the timer's cancel and wait are safe against each other, and a cancel made
// before the worker begins to wait still ends that wait at once, so a task stopped right after start
// never fires. start and stop are the owner's, from one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "common/AsyncTimer.h"
#include "logging/Logger.h"

class ScheduledTask {
 public:
  using Action = std::function<void()>;
  using DoneCallback = std::function<void(const std::string&)>;

  // `secondLength` is how long one second of the delay lasts: one second, except in tests.
  ScheduledTask(std::uint32_t delaySeconds, Action action, DoneCallback onDone,
                std::chrono::milliseconds secondLength = std::chrono::seconds(1));
  ScheduledTask(const ScheduledTask&) = delete;
  ScheduledTask& operator=(const ScheduledTask&) = delete;
  // Stops the task first when its worker exists.
  virtual ~ScheduledTask();

  // Starts the worker when both callables are present; otherwise logs at debug "Will not start task:
  // <id> because callback is missing" and the task never fires. A second start while a worker exists
  // does nothing. std::system_error when the thread cannot be created.
  virtual void start();
  // Cancels the wait and joins the worker; returns at once without one. On the worker itself it throws
  // std::system_error (resource deadlock would occur) and waits for nothing.
  virtual void stop();

  // A random version-4 UUID text, drawn by the constructor.
  std::string getId() const { return id_; }

 protected:
  // The worker's body: waits the delay, then fires; logs a timer error or the quit on cancel.
  virtual void run();
  // Starts the action on its detached thread, then calls onDone with the id.
  virtual void fire();

 private:
  const std::uint32_t delaySeconds_;
  const std::chrono::milliseconds secondLength_;
  AsyncTimer timer_;
  std::thread worker_;
  Action action_;
  DoneCallback onDone_;
  const std::string id_;
  LoggerPtr log_;
};
