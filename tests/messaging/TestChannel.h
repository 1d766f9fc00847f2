#pragma once
// TestChannel: a concrete channel for the tests, on the real channel base. publish records each
// message as the wire would carry it (the compact text of its to_json) and, when made as a loopback,
// reads that text back as the far side would and delivers it to its own listeners under its context.
// receive() and presence() play the far side; drain() waits until every call queued so far has run.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/JsonValueHelper.h"
#include "messaging/AbstractChannel.h"

class TestChannel : public messaging::abstract_channel {
 public:
  explicit TestChannel(bool loopback = false) : loopback_(loopback) {}
  ~TestChannel() override {
    std::lock_guard<std::mutex> lock(destroyedMutex_);
    if (destroyedOn_) *destroyedOn_ = {std::this_thread::get_id(), is_delivery_thread()};
  }

  void publish(const messaging::message& msg) override {
    const std::string wire = JsonValueHelper::compactText(msg.to_json());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(wire);
    }
    if (!loopback_) return;
    Json::Value value;
    JsonValueHelper::parseText(wire, value, false);
    messaging::message received;
    received.populate(value);
    deliver(received.context, received);
  }
  void start_listening() override {}
  void configure(const Json::Value&) override { ++configureCalls; }

  void receive(const messaging::message& msg) { deliver(msg.context, msg); }
  void receive(const std::string& key, const messaging::message& msg) { deliver(key, msg); }
  void presence(const std::string& action) { deliver(messaging::presence_event{action}); }

  // True when every call queued before it has run (within a limit that only a failing test reaches).
  bool drain() {
    auto done = std::make_shared<std::promise<void>>();
    auto s = subscribe(kDrainKey, [done](messaging::message&) { done->set_value(); });
    deliver(kDrainKey, messaging::message());
    const bool ran = done->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    unsubscribe(s);
    return ran;
  }

  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  struct destruction {
    std::thread::id thread;
    bool onOwnWorker = false;
  };
  // Where the destructor ran is written to `*record`, which must outlive the channel.
  void recordDestructionIn(destruction* record) {
    std::lock_guard<std::mutex> lock(destroyedMutex_);
    destroyedOn_ = record;
  }

  int configureCalls = 0;

 private:
  static constexpr const char* kDrainKey = "test-channel-drain";

  const bool loopback_;
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
  std::mutex destroyedMutex_;
  destruction* destroyedOn_ = nullptr;
};
