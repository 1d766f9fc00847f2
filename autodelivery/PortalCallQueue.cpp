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
  Call replaced;  // its captures go after the lock is released
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->open) return;
    if (progress && !state_->queue.empty() && state_->queue.back().progress) {
      replaced = std::move(state_->queue.back().call);
      state_->queue.back().call = std::move(call);
    } else {
      state_->queue.push_back(Entry{std::move(call), progress});
    }
  }
  state_->changed.notify_all();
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
