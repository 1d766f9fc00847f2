#pragma once
// An IEventNotifier for the portal tests that delivers each published message to its handlers at once,
// on the publishing thread, and counts the subscriptions it holds, so that a test sees what a
// subscriber left behind. Registers itself as the process's IEventNotifier for its lifetime.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"

class InlineEventNotifier : public IEventNotifier {
 public:
  InlineEventNotifier() { ServiceContainer::registerInstance<IEventNotifier>(this); }
  ~InlineEventNotifier() override { ServiceContainer::unregister<IEventNotifier>(); }

  SubscriptionId subscribe(UserCommandType type, UserCommandHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const SubscriptionId id{next_++, type};
    handlers_[id.id] = {type, std::move(handler)};
    return id;
  }
  void unsubscribe(const SubscriptionId& subscription) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(subscription.id);
  }
  void publish(const UserCommandMessage& message) override {
    std::vector<UserCommandHandler> targets;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& entry : handlers_)
        if (entry.second.first == message.getUserCommandType()) targets.push_back(entry.second.second);
    }
    for (UserCommandHandler& handler : targets) {
      UserCommandMessage copy = message;
      handler(copy);
    }
  }
  void sendRequest(const UserCommandMessage& message, UserCommandHandler) override { publish(message); }
  void sendResponse(const UserCommandMessage&) override {}

  std::size_t subscriptionCount(UserCommandType type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : handlers_) count += entry.second.first == type ? 1 : 0;
    return count;
  }

 private:
  mutable std::mutex mutex_;
  std::int32_t next_ = 0;
  std::map<std::int32_t, std::pair<UserCommandType, UserCommandHandler>> handlers_;
};
