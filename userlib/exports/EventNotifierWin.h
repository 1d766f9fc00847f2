#pragma once
// EventNotifierWin: the desktop user interface's door to the process's user commands. Each operation
// finds IEventNotifier in the ServiceContainer at the time of the call (before the controller's
// initialize and after its finalize the lookup's std::out_of_range "invalid map<K, T> key" passes to
// the caller, nothing done):
//
//   subscribe(type)         every command of `type` published from then on reaches this object's
//                           handleUserCommandRequest, on the notifier's delivery thread, one at a time
//   publish(command)        IEventNotifier::publish
//   sendRequest(command)    IEventNotifier::sendRequest; the answer (at most one per request) reaches
//                           handleUserCommandResponse on the thread of the module that answers
//   sendResponse(command)   IEventNotifier::sendResponse
//   handleUserCommandRequest, handleUserCommandResponse  (protected) do nothing; the user interface
//                           overrides them
//
// Lifetime: the subscriptions and pending requests reach this object only through a gate that the
// destructor closes (waiting for a call running on another thread; from inside its own call it does
// not wait), so a deleted facade is never called. The destructor also ends its subscriptions on the
// notifier it subscribed to, when that notifier still holds them.

#include <memory>
#include <mutex>
#include <vector>

#include "modules/base/IEventNotifier.h"

namespace modules {
class DeliveryGate;
}

class EventNotifierWin {
 public:
  EventNotifierWin();
  virtual ~EventNotifierWin();
  EventNotifierWin(const EventNotifierWin&) = delete;
  EventNotifierWin& operator=(const EventNotifierWin&) = delete;

  virtual void subscribe(UserCommandType type);
  virtual void publish(const UserCommandMessage& message);
  virtual void sendRequest(const UserCommandMessage& message);
  virtual void sendResponse(const UserCommandMessage& message);

 protected:
  // The receivers; reachable from the user interface only through the callback-capable variant.
  virtual void handleUserCommandRequest(const UserCommandMessage& message);
  virtual void handleUserCommandResponse(const UserCommandMessage& message);

  // Closes the gate: from then on no subscription or answer reaches this object. A derived class whose
  // overrides the notifier calls runs this first in its destructor, before its own members go.
  void closeDeliveries();

 private:
  struct Subscription {
    IEventNotifier* notifier;
    SubscriptionId id;
    // Expires when the notifier has let go of the handler (unsubscribed or destroyed).
    std::weak_ptr<const void> handlerAlive;
  };

  const std::shared_ptr<modules::DeliveryGate> gate_;
  std::mutex subscriptionsLock_;  // guards subscriptions_
  std::vector<Subscription> subscriptions_;
};
