#include "messaging/WebSocketSession.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "messaging/EncryptMessageChannel.h"
#include "messaging/ServiceConfigSet.h"
#include "messaging/SplitMessageChannel.h"
#include "messaging/WebSocketChannel.h"

namespace MessagingService {

WebSocketSession::WebSocketSession() : MessagingSession("WebSocketSession") {}

WebSocketSession::~WebSocketSession() = default;

std::shared_ptr<messaging::presence_channel> WebSocketSession::pubChannel() const {
  if (!channel_) throw std::runtime_error("Channel is null pointer");
  return channel_;
}

std::shared_ptr<messaging::presence_channel> WebSocketSession::subChannel() const { return pubChannel(); }

void WebSocketSession::configure(const std::shared_ptr<IBrowserConnection>& connection) {
  if (!connection) throw std::invalid_argument("WebSocketSession: the browser connection must not be empty");
  id_ = connection->sessionId();
  channel_ = makeChannel(connection);
}

std::shared_ptr<messaging::encrypt_message_channel> WebSocketSession::makeChannel(
    const std::shared_ptr<IBrowserConnection>& connection) {
  ServiceConfigSet configs;
  configs.load(connection->sessionInfo());
  const std::shared_ptr<ServiceConfig> config = configs.find(ServiceConfigSet::WEBSOCKET);
  if (!config) throw std::invalid_argument("no \"websocket\" messaging configuration for browser session " + idText());
  const auto maxSize = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(config->getMaxSize(), std::numeric_limits<std::uint32_t>::max()));
  auto websocket = std::make_shared<WebSocketChannel>(connection);
  auto split = std::make_shared<messaging::split_message_channel>(std::move(websocket), maxSize);
  return std::make_shared<messaging::encrypt_message_channel>(std::move(split), config->getEncryptionMode(),
                                                              config->getSymmetricKey());
}

void WebSocketSession::start() {
  Json::Value options(Json::objectValue);
  options["encrypt"] = true;
  pubChannel()->configure(options);
}

void WebSocketSession::setErrorHandler(error_handler handler) {
  subChannel()->set_error_handler([id = id_, handler = std::move(handler)](messaging::messaging_error& error) {
    handler(error, id);
  });
}

void WebSocketSession::stop() {
  const auto channel = subChannel();
  if (log_->is_enabled(logger::trace)) log_->trace("Stopping channels in session: ", idText());
  closeDeliveries();
  channel->clear_error_handler();
  channel->unsubscribe_presence();
  channel->stop_listening();
}

}  // namespace MessagingService
