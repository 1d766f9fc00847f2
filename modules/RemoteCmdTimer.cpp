/*
 * Runs one wait on a worker thread and reports nothing but its expiry: start() launches run(),
 * which blocks in the timer until the time is up or another thread cancels.
 */
#include "modules/RemoteCmdTimer.h"

#include <chrono>

RemoteCmdTimer::RemoteCmdTimer(std::string commandId, ExpiryCallback onExpiry, std::int32_t durationSeconds,
                               std::chrono::milliseconds secondLength)
    : duration_(durationSeconds),
      secondLength_(secondLength),
      onExpiry_(std::move(onExpiry)),
      commandId_(std::move(commandId)),
      log_(logger::get_logger("RemoteCmdTimer")) {}

RemoteCmdTimer::~RemoteCmdTimer() {
  // Cancelling first keeps the join below from lasting for the rest of the duration.
  timer_.cancel();
  if (!worker_.joinable()) return;
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();  // its expiry work dropped the timer: the worker ends right after
  else
    worker_.join();
}

void RemoteCmdTimer::start() {
  if (worker_.joinable()) return;
  worker_ = std::thread(&RemoteCmdTimer::run, this);
}

void RemoteCmdTimer::cancel() { timer_.cancel(); }

void RemoteCmdTimer::run() {
  // The product is in milliseconds: a duration of 90 with the default length waits 90000 ms.
  switch (timer_.run(secondLength_ * duration_)) {
    case AsyncTimer::Expired:
      if (onExpiry_) onExpiry_(commandId_);
      break;
    case AsyncTimer::Cancelled:
      break;
    default:
      if (log_->is_enabled(logger::error)) log_->error("timer error for command with id: ", commandId_);
      break;
  }
}
