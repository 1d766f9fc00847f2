#pragma once
// messaging::message_channel_decorator: the base of the channels that wrap another one (the split and
// the encrypt channel). Every operation except configure passes its arguments to the same operation of
// the inner channel and returns its result; configure does nothing and is not passed on. A derived
// decorator overrides what it changes.
//
// The decorator owns its inner channel and releases it last, after its own members are gone; the inner
// channel may still run queued listener calls then. So a listener that a decorator subscribes below
// must not refer to the decorator itself, only to what it holds by shared ownership.

#include <memory>
#include <string>

#include "messaging/PresenceChannel.h"

namespace logger {
class logger;
}

namespace messaging {

class message_channel_decorator : public presence_channel {
 public:
  // Throws std::invalid_argument for an empty inner channel.
  message_channel_decorator(std::shared_ptr<presence_channel> inner, const std::string& loggerName);

  subscription subscribe(const std::string& key, message_listener listener) override;
  void unsubscribe(const subscription& s) override;
  void publish(const message& msg) override;
  void set_error_handler(messaging_error_handler handler) override;
  void clear_error_handler() override;
  void start_listening() override;
  void stop_listening() override;
  void report_error(const messaging_error& error) override;
  void configure(const Json::Value& /*options*/) override {}
  void subscribe_presence(presence_listener listener) override;
  void unsubscribe_presence() override;
  void leave() override;

 protected:
  const std::shared_ptr<presence_channel>& inner() const { return inner_; }

  std::shared_ptr<logger::logger> log_;

 private:
  std::shared_ptr<presence_channel> inner_;
};

}  // namespace messaging
