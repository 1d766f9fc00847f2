#pragma once
// Fixtures of the tests of the channels over the remote messaging service: a timer whose clock the test
// advances, the errors a channel reported, and a configuration aimed at a stand-in.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "messaging/IChannelTimer.h"
#include "messaging/MessagingError.h"
#include "messaging/PubNubConfig.h"

// A channel timer on a clock of the test's own: run(d) returns Expired once tick() has moved the clock
// d past the start of that wait. tick() waits until a run is under way and not yet due, so that no
// tick is lost between two waits. Every requested duration is recorded; failNext makes the next run
// throw std::runtime_error "timer broke".
class TickTimer : public messaging::IChannelTimer {
 public:
  AsyncTimer::State run(std::chrono::milliseconds duration) override {
    std::unique_lock<std::mutex> lock(mutex_);
    waits_.push_back(duration);
    changed_.notify_all();
    if (failNext_) {
      failNext_ = false;
      throw std::runtime_error("timer broke");
    }
    if (!cancelled_) {
      due_ = now_ + duration;
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return cancelled_ || now_ >= due_; });
      waiting_ = false;
    }
    const bool cancelled = cancelled_;
    cancelled_ = false;
    return cancelled ? AsyncTimer::Cancelled : AsyncTimer::Expired;
  }
  void cancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

  // Moves the clock one step on, once a wait is pending; false when none came (a failing test).
  bool tick(std::chrono::milliseconds step = std::chrono::seconds(1)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ && now_ < due_; })) return false;
    now_ += step;
    changed_.notify_all();
    return true;
  }
  bool ticks(int count) {
    for (int i = 0; i < count; ++i)
      if (!tick()) return false;
    return true;
  }
  // True once `count` runs have begun.
  bool waitForRuns(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waits_.size() >= count; });
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  void failNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    failNext_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::chrono::milliseconds due_{0};
  bool waiting_ = false;
  bool cancelled_ = false;
  bool failNext_ = false;
  std::vector<std::chrono::milliseconds> waits_;
};

// The errors a channel reported, in order, with a wait for the next ones.
class Errors {
 public:
  messaging::messaging_error_handler handler() {
    return [this](messaging::messaging_error& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(e);
      changed_.notify_all();
    };
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return errors_.size() >= count; });
  }
  std::vector<messaging::messaging_error> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<messaging::messaging_error> errors_;
};

// A configuration of channel "c1" on `serviceUrl` (plain http: a loopback host), version 3.2.1,
// heartbeat 10, keys "pk" and "sk".
inline std::shared_ptr<messaging::pub_nub_config> standInConfig(const std::string& serviceUrl,
                                                                 const std::string& token = "") {
  auto config = std::make_shared<messaging::pub_nub_config>();
  config->service_url = serviceUrl;
  config->pub_key = "pk";
  config->sub_key = "sk";
  config->channel = "c1";
  config->auth_key = token;
  config->app_version = "3.2.1";
  config->heartbeat = 10;
  return config;
}
