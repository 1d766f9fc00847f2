/*
 * Forwards channel operations unchanged to the wrapped channel, so a derived decorator overrides
 * just those it alters. Decorators can be stacked: a call passes down through each inner channel
 * until one handles it itself. No subscription, handler or listening state is kept here.
 */
#include "messaging/MessageChannelDecorator.h"

#include <stdexcept>
#include <utility>

#include "logging/Logger.h"

namespace messaging {

message_channel_decorator::message_channel_decorator(std::shared_ptr<presence_channel> inner,
                                                     const std::string& loggerName)
    : log_(logger::get_logger(loggerName)), inner_(std::move(inner)) {
  // Tests the member, because the parameter was moved from and is empty by now.
  if (!inner_) throw std::invalid_argument(loggerName + ": the inner channel must not be empty");
}

subscription message_channel_decorator::subscribe(const std::string& key, message_listener listener) {
  return inner_->subscribe(key, std::move(listener));
}

void message_channel_decorator::unsubscribe(const subscription& s) { inner_->unsubscribe(s); }

void message_channel_decorator::publish(const message& msg) { inner_->publish(msg); }

// The handler is handed down, not kept, so report_error must travel the same way to find it.
void message_channel_decorator::set_error_handler(messaging_error_handler handler) {
  inner_->set_error_handler(std::move(handler));
}

void message_channel_decorator::clear_error_handler() { inner_->clear_error_handler(); }

void message_channel_decorator::start_listening() { inner_->start_listening(); }

void message_channel_decorator::stop_listening() { inner_->stop_listening(); }

void message_channel_decorator::report_error(const messaging_error& error) { inner_->report_error(error); }

void message_channel_decorator::subscribe_presence(presence_listener listener) {
  inner_->subscribe_presence(std::move(listener));
}

void message_channel_decorator::unsubscribe_presence() { inner_->unsubscribe_presence(); }

// Leaving does not release the inner channel; it stays owned until destruction.
void message_channel_decorator::leave() { inner_->leave(); }

}  // namespace messaging
