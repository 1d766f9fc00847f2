#pragma once
// messaging::abstract_channel: the base of the concrete channels (the websocket channel, the
// channels of the remote messaging service). It keeps the listeners, delivers to them on one worker
// thread of its own, and holds the error callback and the presence subscription; the concrete channel
// sends (publish), receives (start_listening) and hands what it receives to deliver().
//
// Delivery:
// - deliver(key, message) queues one call per message listener of `key`, in subscription order, each
//   with its own copy of the message; deliver(event) does the same for the presence listeners. The
//   worker runs the calls one at a time in queue order. No listener, no call.
// - Message listeners and presence listeners are two registries: a message of context "presence" never
//   reaches a presence listener, and a presence event never reaches a message listener.
// - A listener that throws is logged by the worker (logger "task_pool"), and the next call runs.
// - stop_listening() ends the worker for good: later deliveries are dropped, the calls already queued
//   still run, and it waits for them unless it is called on the worker itself. The destructor does the
//   same.
//
// A stack must never be destroyed on its own delivery worker: the worker cannot wait for itself, and
// the calls still queued would run against listeners of destroyed decorators. Whoever may drop the last
// reference inside a listener holds the stack through release_off_delivery_thread
// (messaging/ReleaseOffDeliveryThread.h); a channel destroyed on its worker anyway logs an error and
// lets the worker finish the queue on its own.
//
// Locks: subscription changes and the queuing of deliveries share the registry's mutex; the error
// callback and the presence subscription each have a spin flag. No lock is held while a listener or
// the error callback runs.

#include <memory>
#include <string>
#include <utility>

#include "common/AsyncSignal.h"
#include "messaging/PresenceChannel.h"
#include "messaging/SpinFlag.h"

namespace logger {
class logger;
}

namespace messaging {

class abstract_channel : public presence_channel {
 public:
  // The key under which the presence listeners are listed.
  static constexpr const char* PRESENCE_KEY = "presence";

  ~abstract_channel() override;

  subscription subscribe(const std::string& key, message_listener listener) override;
  // Removes the listener of that id under that key, message or presence listener alike.
  void unsubscribe(const subscription& s) override;
  void set_error_handler(messaging_error_handler handler) override;
  void clear_error_handler() override;
  void stop_listening() override;
  void report_error(const messaging_error& error) override;
  void configure(const Json::Value& /*options*/) override {}
  // Registers the listener; an earlier one stays registered, but only the last is remembered for
  // unsubscribe_presence.
  void subscribe_presence(presence_listener listener) override;
  void unsubscribe_presence() override;

  // True on this channel's delivery worker.
  bool is_delivery_thread() const { return registry_.is_delivery_thread(); }
  // True while the calling thread runs a listener of any channel.
  static bool on_delivery_thread();

 protected:
  abstract_channel();

  void deliver(const std::string& key, const message& msg);
  void deliver(const presence_event& event);

  // Set by the concrete channel to its own logger; "abstract_channel" until then.
  std::shared_ptr<logger::logger> log_;

 private:
  // First member false for message listeners (the key is a context), true for presence listeners.
  using registry_key = std::pair<bool, std::string>;

  ts::ptl::async_signal<registry_key> registry_;
  spin_flag errorFlag_;
  std::shared_ptr<messaging_error_handler> errorHandler_;
  spin_flag presenceFlag_;
  subscription presenceSubscription_;
};

}  // namespace messaging
