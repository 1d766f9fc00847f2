#pragma once
// EventNotifier: the process's carrier of user commands (IEventNotifier), a module registered as
// IEventNotifier; the task scheduler owns a private one.
//
// Delivery: one thread of its own (from construction to destruction) runs every handler, one at a
// time. publish copies the message and, under the signal's lock, queues one call per handler of the
// message's type in subscription order, so messages reach their handlers in the order their publish
// took that lock, and the calls of one message lie next to each other. Each call copies the message
// again, so a handler may change its copy without effect on the others. A handler added after a
// publish does not get that message; a handler removed by unsubscribe gets nothing more, not even the
// calls already queued for it, and is no longer running on another thread once unsubscribe returns
// (the call waits for it; from a handler itself it does not wait). A handler that throws is logged
// and delivery goes on.
//
// Requests: sendRequest keeps the callback under the message's id (replacing one kept there) before
// the message is queued, so no response can come before its callback. sendResponse takes the kept
// callback out and calls it once on the calling thread, without any lock of the notifier held; a
// response whose id has no callback does nothing and is not published. A callback that throws is kept
// again (unless another was kept meanwhile) and its exception passes to the caller. stop forgets every
// kept callback.
//
// Locks: the signal's lock, the response lock and the gate lock are each held only for their own
// bookkeeping, never while a handler or callback runs, so handlers and callbacks may call every
// operation of the same notifier. Destruction forgets the callbacks, then runs every delivery still
// queued and joins the delivery thread; it must not happen on that thread.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/AsyncSignal.h"
#include "logging/Logger.h"
#include "modules/DeliveryGate.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/IProcessModule.h"

class EventNotifier : public IProcessModule, public IEventNotifier {
 public:
  EventNotifier();
  ~EventNotifier() override;

  // IProcessModule: delivery runs from construction on, whatever the phase.
  std::string getModuleName() override { return "EventNotifier"; }
  void initialize() override {}
  void start() override {}
  // Forgets every kept response callback: later responses to earlier requests do nothing.
  void stop() override;
  void cleanup() override {}

  // Ids count 0, 1, 2, ... across all types of this notifier. An empty handler is refused with
  // std::invalid_argument.
  SubscriptionId subscribe(UserCommandType type, UserCommandHandler handler) override;
  // A subscription that is not registered changes nothing.
  void unsubscribe(const SubscriptionId& subscription) override;
  void publish(const UserCommandMessage& message) override;
  // An empty callback is refused with std::invalid_argument, and nothing is published.
  void sendRequest(const UserCommandMessage& message, UserCommandHandler callback) override;
  void sendResponse(const UserCommandMessage& message) override;

 private:
  using GateKey = std::pair<std::int32_t, UserCommandType>;

  std::map<std::string, UserCommandHandler> responseCallbacks_;
  std::mutex responseLock_;  // guards responseCallbacks_
  std::map<GateKey, std::shared_ptr<modules::DeliveryGate>> gates_;
  std::mutex gatesLock_;  // guards gates_
  LoggerPtr log_;
  // Last, so that it is destroyed first: its pool runs the queued deliveries while the rest exists.
  ts::ptl::async_signal<UserCommandType> signal_;
};
