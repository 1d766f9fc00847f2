#pragma once
// An event notifier for tests that keeps every published user command (a request too) and delivers
// nothing: subscriptions are accepted and never called.
#include <mutex>
#include <vector>

#include "modules/base/IEventNotifier.h"

struct RecordingEventNotifier : IEventNotifier {
  SubscriptionId subscribe(UserCommandType type, UserCommandHandler) override { return SubscriptionId{0, type}; }
  void unsubscribe(const SubscriptionId&) override {}
  void publish(const UserCommandMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    published.push_back(message);
  }
  void sendRequest(const UserCommandMessage& message, UserCommandHandler) override { publish(message); }
  void sendResponse(const UserCommandMessage&) override {}

  std::vector<UserCommandMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex);
    return published;
  }

  mutable std::mutex mutex;
  std::vector<UserCommandMessage> published;
};
