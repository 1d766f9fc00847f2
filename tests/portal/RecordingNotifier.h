#pragma once
// An IEventNotifier of the portal tests: publish keeps a copy of each message (in `published()`, and
// in the journal, when given, as "command:<type>") and queues it for the subscribers; deliver() runs
// the queued messages' subscribers on the calling thread, as the notifier's delivery thread would
// later. Safe to use from several threads.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modules/base/IEventNotifier.h"
#include "tests/support/EventJournal.h"

class RecordingNotifier : public IEventNotifier {
 public:
  explicit RecordingNotifier(EventJournal* journal = nullptr) : journal_(journal) {}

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
    if (journal_) journal_->add("command:" + std::to_string(message.getUserCommandType()));
    std::lock_guard<std::mutex> lock(mutex_);
    published_.push_back(message);
    queued_.push_back(message);
  }
  void sendRequest(const UserCommandMessage& message, UserCommandHandler) override { publish(message); }
  void sendResponse(const UserCommandMessage&) override {}

  // Runs the subscribers of every queued message, in order.
  void deliver() {
    for (;;) {
      UserCommandMessage message;
      std::vector<UserCommandHandler> handlers;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queued_.empty()) return;
        message = queued_.front();
        queued_.erase(queued_.begin());
        for (const auto& entry : handlers_)
          if (entry.second.first == message.getUserCommandType()) handlers.push_back(entry.second.second);
      }
      for (auto& handler : handlers) {
        UserCommandMessage copy = message;
        handler(copy);
      }
    }
  }

  std::vector<UserCommandMessage> published() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }
  std::vector<UserCommandMessage> published(UserCommandType type) const {
    std::vector<UserCommandMessage> matching;
    for (const UserCommandMessage& message : published())
      if (message.getUserCommandType() == type) matching.push_back(message);
    return matching;
  }
  std::size_t count(UserCommandType type) const { return published(type).size(); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    published_.clear();
  }

 private:
  EventJournal* const journal_;
  mutable std::mutex mutex_;
  std::int32_t next_ = 0;
  std::map<std::int32_t, std::pair<UserCommandType, UserCommandHandler>> handlers_;
  std::vector<UserCommandMessage> published_;
  std::vector<UserCommandMessage> queued_;
};
