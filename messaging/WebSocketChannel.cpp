/*
 * Joins a browser connection to the channel's listeners: publish sends a message as JSON, and the
 * callbacks installed by start_listening lead incoming frames and the close to deliver. Those
 * callbacks hold the shared `target_`, not the channel, and its mutex and channel pointer decide
 * whether a call still gets through.
 */
#include "messaging/WebSocketChannel.h"

#include <stdexcept>
#include <utility>

#include "config/JsonValueHelper.h"
#include "logging/Logger.h"
#include "messaging/MessageKeys.h"

namespace MessagingService {

WebSocketChannel::WebSocketChannel(std::shared_ptr<IBrowserConnection> connection)
    : connection_(std::move(connection)), target_(std::make_shared<callback_target>()) {
  if (!connection_) throw std::invalid_argument("WebSocketChannel: the browser connection must not be empty");
  target_->channel = this;
  log_ = logger::get_logger("WebSocketChannel");
}

WebSocketChannel::~WebSocketChannel() {
  // An exception must not leave a destructor, so it is logged here; the steps left in this block
  // are then skipped, but clearing the channel pointer below still cuts off the callbacks.
  try {
    connection_->markClosed();
    connection_->clearOnMessage();
    connection_->clearOnClose();
  } catch (const std::exception& e) {
    log_->error("releasing the browser connection failed: ", e.what());
  }
  {
    // A callback call that is under way ends before the channel goes; later ones find no channel.
    std::lock_guard<std::mutex> lock(target_->mutex);
    target_->channel = nullptr;
  }
  // Closing comes after the lock is released, so a close callback run from inside this call can
  // take the mutex, and it finds no channel.
  try {
    connection_->close();
  } catch (const std::exception& e) {
    log_->error("closing the browser connection failed: ", e.what());
  }
}

void WebSocketChannel::publish(const messaging::message& msg) { connection_->sendJson(msg.to_json()); }

void WebSocketChannel::start_listening() {
  const std::shared_ptr<callback_target> target = target_;
  connection_->setOnMessage([target](const std::string& text) {
    // The mutex stays held while the frame is handled, so messages and the close are taken one at
    // a time. Code run inside this call must not destroy the channel, whose destructor locks the
    // same non-recursive mutex.
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->channel) target->channel->handleMessage(text);
  });
  connection_->setOnClose([target] {
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->channel) target->channel->handleCloseConnection();
  });
}

// The callbacks stay installed; the destructor removes them.
void WebSocketChannel::stop_listening() { connection_->markClosed(); }

void WebSocketChannel::handleMessage(const std::string& text) {
  // Whatever the page sends, the frame alone is dropped and the session goes on; the frame itself is
  // never logged.
  try {
    Json::Value value;
    if (!JsonValueHelper::parseText(text, value, false)) return;
    messaging::message received;
    received.populate(value);
    // Messages of another type are dropped without a log line, as is text that does not parse.
    if (received.type != MessageKeys::TYPE_REQUEST) return;
    deliver(received.context, received);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::debug))
      log_->debug("frame dropped, it is not a message: ", e.what(), ", message: \"**msg redacted**\"");
  }
}

void WebSocketChannel::handleCloseConnection() {
  if (log_->is_enabled(logger::trace)) log_->trace("handle Close Connection");
  // A repeated close delivers no second leave. Should deliver throw, std::call_once leaves the
  // flag unset and the next close tries again.
  std::call_once(leaveDelivered_, [this] { deliver(messaging::presence_event{MessageKeys::PRESENCE_LEAVE_KEY}); });
}

}  // namespace MessagingService
