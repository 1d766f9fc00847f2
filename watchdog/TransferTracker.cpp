/*
 * Keeps the ids of the running API transfers and starts a callback once a finish empties the set.
 * Events enter through handleEvent, which picks the hook for the event's category; the start and
 * finish hooks then change the set under the count mutex. The callback has a mutex of its own, so
 * setting or clearing it does not touch the set.
 */
#include "watchdog/TransferTracker.h"

#include <exception>
#include <thread>

namespace {

const char kApiTransferType[] = "API";

}  // namespace

TransferTracker::TransferTracker()
    : TransferTracker([](Callback callback) { std::thread(std::move(callback)).detach(); }) {}

TransferTracker::TransferTracker(Runner runner)
    : runner_(std::move(runner)), log_(logger::get_logger("TransferTracker")) {}

TransferTracker::~TransferTracker() = default;

bool TransferTracker::isApiTransfer(const RecordPtr& event) { return event->getTransferType() == kApiTransferType; }

void TransferTracker::handleEvent(EventPtr event) {
  try {
    if (event) dispatchByCategory(event)(this, event);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::debug)) log_->debug(e.what());
  }
}

void TransferTracker::onTransferStarted(RecordPtr event) {
  std::lock_guard<std::mutex> lock(countMutex_);
  if (!isApiTransfer(event)) {
    if (log_->is_enabled(logger::trace))
      log_->trace("Non-API transfer started. Total API transfers: ", running_.size());
    return;
  }
  running_.insert(event->getTransferId().toString());
  if (log_->is_enabled(logger::debug)) log_->debug("API transfer started. Total API transfers: ", running_.size());
}

void TransferTracker::onTransferFinished(RecordPtr event) {
  std::lock_guard<std::mutex> lock(countMutex_);
  if (!isApiTransfer(event)) {
    if (log_->is_enabled(logger::trace))
      log_->trace("Non-API transfer finished. Total API transfers: ", running_.size());
    return;
  }
  const std::string id = event->getTransferId().toString();
  // erase returns the number of ids removed, so 0 marks an unknown or already finished transfer.
  // Returning here keeps a repeated finish from starting the callback a second time.
  if (running_.erase(id) == 0) {
    if (log_->is_enabled(logger::debug))
      log_->debug("API transfer finished that was not seen starting, ID: ", id,
                  ". Total API transfers: ", running_.size());
    return;
  }
  if (log_->is_enabled(logger::debug)) log_->debug("API transfer finished. Total API transfers: ", running_.size());
  if (!running_.empty()) return;
  std::lock_guard<std::mutex> callbackLock(callbackMutex_);
  // The runner gets a copy of the callback and is called with both mutexes held. It must not run
  // the callback inline: one that clears itself would lock callbackMutex_ again on the same
  // thread.
  if (allFinished_) runner_(allFinished_);
}

void TransferTracker::setAllFinishedCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  allFinished_ = std::move(callback);
}

void TransferTracker::clearAllFinishedCallback() { setAllFinishedCallback(nullptr); }

std::int32_t TransferTracker::apiTransferCount() const {
  std::lock_guard<std::mutex> lock(countMutex_);
  return static_cast<std::int32_t>(running_.size());
}
