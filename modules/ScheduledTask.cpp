#include "modules/ScheduledTask.h"

#include <exception>
#include <system_error>

#include "modules/base/RandomUuid.h"

ScheduledTask::ScheduledTask(std::uint32_t delaySeconds, Action action, DoneCallback onDone,
                             std::chrono::milliseconds secondLength)
    : delaySeconds_(delaySeconds),
      secondLength_(secondLength),
      action_(std::move(action)),
      onDone_(std::move(onDone)),
      id_(modules::randomUuid()),
      log_(logger::get_logger("ScheduledTask")) {}

ScheduledTask::~ScheduledTask() {
  if (!worker_.joinable()) return;  // never started, or stopped already
  try {
    stop();
  } catch (const std::exception& e) {
    // Only on the worker itself, when onDone dropped the last owner, which its contract forbids: the
    // worker cannot join itself, so it is let go rather than ending the process.
    if (log_->is_enabled(logger::error)) log_->error("Task ", id_, " destroyed on its own thread: ", e.what());
    if (worker_.joinable()) worker_.detach();
  }
}

void ScheduledTask::start() {
  if (!action_ || !onDone_) {
    if (log_->is_enabled(logger::debug)) log_->debug("Will not start task: ", id_, " because callback is missing");
    return;
  }
  if (worker_.joinable()) return;
  worker_ = std::thread(&ScheduledTask::run, this);
}

void ScheduledTask::stop() {
  if (log_->is_enabled(logger::trace)) log_->trace("Stopping task: ", id_);
  timer_.cancel();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  worker_.join();
}

void ScheduledTask::run() {
  switch (timer_.run(secondLength_ * delaySeconds_)) {
    case AsyncTimer::Expired:
      fire();
      break;
    case AsyncTimer::Cancelled:
      if (log_->is_enabled(logger::trace)) log_->trace("Received quit signal. ScheduledTask thread exited.");
      break;
    default:
      if (log_->is_enabled(logger::error)) log_->error("Timer error for task with id: ", id_);
      break;
  }
}

void ScheduledTask::fire() {
  try {
    std::thread([action = action_, id = id_, log = log_] {
      try {
        action();
      } catch (const std::exception& e) {
        if (log->is_enabled(logger::error)) log->error("Task ", id, " ended with exception: ", e.what());
      } catch (...) {
        if (log->is_enabled(logger::error)) log->error("Task ", id, " ended with an unknown exception");
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No thread for the action (an exhausted process): the task has still had its turn.
    if (log_->is_enabled(logger::error)) log_->error("Cannot start task ", id_, ": ", e.what());
  }
  onDone_(id_);
}
