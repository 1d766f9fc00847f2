#pragma once
// messaging::channel: the interface of everything that moves messages between the user process and
// the web page, concrete channels and the decorators stacked on them alike. Every stack the system
// builds is an encrypt channel over a split channel over a concrete channel; its users see only this
// interface (and presence_channel's additions).
//
// Contract of the operations, for every implementation:
// - subscribe(key, listener): registers a listener for the messages whose context is `key`; returns
//   the subscription that unsubscribe takes. Listeners run later, on the channel's delivery worker, one
//   at a time, each call with its own copy of the message. A listener should not block for long; what
//   it throws is logged and the next delivery still runs. An empty listener is refused
//   (std::invalid_argument).
// - unsubscribe(subscription): removes that listener; an unknown or already removed one changes
//   nothing. A call already queued for it may still run once.
// - publish(message): sends the message (for a decorator: transformed, then handed below). Failures
//   go to the error callback, never to the caller as an exception of the messaging service.
// - set_error_handler(callback), clear_error_handler(): install or remove the one error callback.
// - start_listening(), stop_listening(): start and stop receiving. A concrete channel's
//   stop_listening also ends its delivery worker: later deliveries are dropped, queued ones still run.
// - report_error(error): hands the error to the error callback, if any, on the caller's thread.
// - configure(options): options of the stack's top decorator; only the encrypt channel acts on them,
//   everything else ignores them and passes nothing on.

#include <functional>
#include <string>

#include <json/value.h>

#include "messaging/Message.h"
#include "messaging/MessagingError.h"
#include "messaging/PresenceEvent.h"
#include "messaging/Subscription.h"

namespace messaging {

// A message listener; each call gets its own copy of the message.
using message_listener = std::function<void(message&)>;
// A presence listener; each call gets its own copy of the event.
using presence_listener = std::function<void(presence_event&)>;

class channel {
 public:
  virtual ~channel() = default;

  virtual subscription subscribe(const std::string& key, message_listener listener) = 0;
  virtual void unsubscribe(const subscription& s) = 0;
  virtual void publish(const message& msg) = 0;
  virtual void set_error_handler(messaging_error_handler handler) = 0;
  virtual void clear_error_handler() = 0;
  virtual void start_listening() = 0;
  virtual void stop_listening() = 0;
  virtual void report_error(const messaging_error& error) = 0;
  virtual void configure(const Json::Value& options) = 0;
};

}  // namespace messaging
