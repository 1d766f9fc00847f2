#pragma once
// messaging::channel_listener<T>: runs one loop of a channel (its polls, its heartbeats) on a thread of
// its own. T has run() (the loop, which returns once stopped) and stop() (callable from any thread,
// also before run begins, and also from inside run).
//
// - The constructor starts the thread; std::system_error when it cannot be made.
// - stop(): T::stop, then waits for the thread to end. Called on the loop's own thread (from a
//   callback of the loop), it only ends the loop: the thread cannot wait for itself, and the join
//   happens at destruction. Any thread may stop, any number of times.
// - The destructor stops and joins. On the loop's own thread it cannot join: it logs an error and lets
//   the thread finish on its own, holding the loop object (a loop that its own callback destroyed must
//   touch nothing of its owner once the callback returns; pub_nub_channel_listener checks its running
//   flag after every call out for that).

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/Logger.h"

namespace messaging {

namespace detail {
// The loop object whose thread is the calling one, or nullptr.
inline thread_local const void* t_running_loop = nullptr;
}  // namespace detail

template <typename T>
class channel_listener {
 public:
  explicit channel_listener(std::shared_ptr<T> listener) : listener_(std::move(listener)) {
    thread_ = std::thread([loop = listener_] {
      detail::t_running_loop = loop.get();
      loop->run();
    });
  }

  ~channel_listener() {
    listener_->stop();
    if (on_loop_thread()) {
      logger::get_logger("channel_listener")->error("channel loop released on its own thread; it ends on its own");
      thread_.detach();
      return;
    }
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
  }

  channel_listener(const channel_listener&) = delete;
  channel_listener& operator=(const channel_listener&) = delete;

  void stop() {
    listener_->stop();
    if (on_loop_thread()) return;
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (thread_.joinable()) thread_.join();
  }

  bool on_loop_thread() const { return detail::t_running_loop == listener_.get(); }
  const std::shared_ptr<T>& listener() const { return listener_; }

 private:
  const std::shared_ptr<T> listener_;
  std::mutex joinMutex_;
  std::thread thread_;
};

}  // namespace messaging
