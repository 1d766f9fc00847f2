/*
 * Assembles channel stacks in which an encrypting channel wraps a splitting channel, which wraps
 * the channel that talks to the service. Both public stack builders check the configuration, make
 * their bottom channel on the shared client_ and finish in stack_over.
 */
#include "messaging/PubNubChannelFactory.h"

#include <stdexcept>
#include <utility>

#include "http/HttpClient.h"
#include "http/ProxyAddress.h"
#include "messaging/EncryptMessageChannel.h"
#include "messaging/PubNubChannel.h"
#include "messaging/PubNubConfig.h"
#include "messaging/PubNubHeartbeatChannel.h"
#include "messaging/SplitMessageChannel.h"

namespace messaging {

namespace {

// Returns the caller's own reference, so the check can sit inside the call that builds the bottom
// channel, ahead of the later `*config`.
const std::shared_ptr<const pub_nub_config>& required(const std::shared_ptr<const pub_nub_config>& config) {
  if (!config) throw std::invalid_argument("pub_nub_channel_factory: the configuration must not be empty");
  return config;
}

}  // namespace

pub_nub_channel_factory::pub_nub_channel_factory() : client_(std::make_shared<rest::http_client>()) {
  client_->setTimeout(CLIENT_TIMEOUT_SECONDS);
}

pub_nub_channel_factory::~pub_nub_channel_factory() = default;

std::shared_ptr<encrypt_message_channel> pub_nub_channel_factory::stack_over(std::shared_ptr<presence_channel> bottom,
                                                                             const pub_nub_config& config) const {
  // max_size is a signed field holding an unsigned number, and the cast recovers it: 4294967295 is
  // stored as -1 and becomes 4294967295 again here.
  auto split = std::make_shared<split_message_channel>(std::move(bottom), static_cast<std::uint32_t>(config.max_size));
  return std::make_shared<encrypt_message_channel>(std::move(split), config.encryption_mode, config.symmetric_key);
}

std::shared_ptr<encrypt_message_channel> pub_nub_channel_factory::create_channel(
    const std::shared_ptr<const pub_nub_config>& config) {
  // The constructor of this channel already takes its publish request from client_, so the proxy
  // has to be set before this point.
  auto bottom = std::make_shared<pub_nub_channel>(required(config), client_);
  return stack_over(std::move(bottom), *config);
}

std::shared_ptr<encrypt_message_channel> pub_nub_channel_factory::create_presence_channel(
    const std::shared_ptr<const pub_nub_config>& config) {
  auto bottom = create_heartbeat_channel(required(config));
  return stack_over(std::move(bottom), *config);
}

std::shared_ptr<pub_nub_heartbeat_channel> pub_nub_channel_factory::create_heartbeat_channel(
    const std::shared_ptr<const pub_nub_config>& config) {
  auto channel = std::make_shared<pub_nub_heartbeat_channel>(config, client_);
  // Started once the channel is fully constructed and before the stack above it exists.
  channel->start_heartbeat();
  return channel;
}

void pub_nub_channel_factory::set_proxy(const std::string& setting) {
  // The setting is parsed before the client is touched, so a parse that throws leaves the current
  // proxy in force.
  client_->setProxy(std::make_shared<rest::http_proxy>(rest::proxyFromSetting(setting)));
}

}  // namespace messaging
