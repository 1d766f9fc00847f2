#pragma once
// FakeSessionMessaging: the messaging provider's doors for tests of the modules above it. Published
// messages are kept in order; deliver() plays a page message arriving on a session and calls the
// handler subscribed to its context (outside the lock), answering whether one was there.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/ISessionMessaging.h"

class FakeSessionMessaging : public ISessionMessaging {
 public:
  void subscribe(const std::string& context, message_handler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[context] = std::move(handler);
  }
  void unsubscribe(const std::string& context) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(context);
  }
  void publish(const MessagingService::SessionMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    published_.push_back(message);
  }
  void leaveAllSessions() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++leaves_;
  }

  bool deliver(const MessagingService::SessionMessage& message) {
    message_handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = handlers_.find(message.context);
      if (found == handlers_.end()) return false;
      handler = found->second;
    }
    handler(message);
    return true;
  }
  bool subscribed(const std::string& context) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handlers_.count(context) != 0;
  }
  std::vector<MessagingService::SessionMessage> published() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }
  int leaves() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return leaves_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, message_handler> handlers_;
  std::vector<MessagingService::SessionMessage> published_;
  int leaves_ = 0;
};
