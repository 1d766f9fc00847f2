#pragma once
// IEventNotifier: how modules and the desktop user interface exchange user commands inside one
// process (the process's EventNotifier, found as ServiceContainer::resolve<IEventNotifier>()).
//
//   subscribe    registers a handler for one type; every message of that type published afterwards
//                reaches it, as its own copy, on the notifier's delivery thread.
//   unsubscribe  removes it: once it returns the handler is not running on another thread and is
//                never called again, not even for messages published before. A subscriber removes its
//                subscriptions in its stop (or its destructor) before its members go.
//   publish      queues the deliveries and returns at once.
//   sendRequest  keeps a response callback under the message's id, then publishes the message.
//   sendResponse hands a message to the callback kept under its id, once, on the calling thread.

#include <cstdint>
#include <functional>

#include "modules/base/UserCommandMessage.h"

// A subscription, as subscribe returns it and unsubscribe takes it.
struct SubscriptionId {
  std::int32_t id = -1;
  UserCommandType type = UNDEFINED;
};

// A handler and a response callback: called with a message of their own that they may change.
using UserCommandHandler = std::function<void(UserCommandMessage&)>;

class IEventNotifier {
 public:
  virtual ~IEventNotifier() = default;
  virtual SubscriptionId subscribe(UserCommandType type, UserCommandHandler handler) = 0;
  virtual void unsubscribe(const SubscriptionId& subscription) = 0;
  virtual void publish(const UserCommandMessage& message) = 0;
  virtual void sendRequest(const UserCommandMessage& message, UserCommandHandler callback) = 0;
  virtual void sendResponse(const UserCommandMessage& message) = 0;
};
