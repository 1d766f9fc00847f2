#include "autodelivery/PortalCallQueue.h"

#include <exception>
#include <utility>

#include "logging/Logger.h"

PortalCallQueue::PortalCallQueue() : state_(std::make_shared<State>()), worker_(&PortalCallQueue::work, state_) {}

PortalCallQueue::~PortalCallQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = false;
  }
  state_->changed.notify_all();
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void PortalCallQueue::post(Call call) { enqueue(std::move(call), false); }

void PortalCallQueue::postProgress(Call call) { enqueue(std::move(call), true); }

void PortalCallQueue::enqueue(Call call, bool progress) {
  // Once the lock is released the queued call may run and end the queue itself (it may hold the last
  // owner of the queue's owner): the wake-up goes through a state of this call's own, and touches
  // nothing of the queue object.
  const std::shared_ptr<State> state = state_;
  Call replaced;  // its captures go after the lock is released
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->open) return;
    if (progress && !state->queue.empty() && state->queue.back().progress) {
      replaced = std::move(state->queue.back().call);
      state->queue.back().call = std::move(call);
    } else {
      state->queue.push_back(Entry{std::move(call), progress});
    }
  }
  state->changed.notify_all();
}

void PortalCallQueue::waitUntilIdle() {
  if (worker_.get_id() == std::this_thread::get_id()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->queue.empty() && !state_->running; });
}

std::size_t PortalCallQueue::pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->queue.size();
}

void PortalCallQueue::work(std::shared_ptr<State> state) {
  const LoggerPtr log = logger::get_logger("PortalCallQueue");
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return !state->queue.empty() || !state->open; });
    if (state->queue.empty()) return;  // closed and drained
    Call call = std::move(state->queue.front().call);
    state->queue.pop_front();
    state->running = true;
    lock.unlock();
    try {
      call();
    } catch (const std::exception& e) {
      if (log->is_enabled(logger::debug)) log->debug(e.what());
    } catch (...) {
      if (log->is_enabled(logger::debug)) log->debug("unknown exception");
    }
    // The call's captures go before the queue counts as idle.
    call = nullptr;
    lock.lock();
    state->running = false;
    state->changed.notify_all();
  }
}
