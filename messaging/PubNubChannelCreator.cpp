/*
 * Turns the messaging configuration text into a publishing and a receiving channel stack.
 * initialize must come first, as it stores the provider entry that createChannels reads.
 * createChannels then derives common settings, renews the HTTP client inside factory_, applies the
 * proxy and builds both stacks, each from its own copy of the settings.
 */
#include "messaging/PubNubChannelCreator.h"

#include <stdexcept>

#include "common/IVersionChecker.h"
#include "http/Proxy.h"
#include "http/ProxyAddress.h"
#include "http/ProxyService.h"
#include "messaging/EncryptMessageChannel.h"
#include "messaging/PubNubConfig.h"
#include "messaging/ServiceConfigSet.h"
#include "modules/base/ServiceContainer.h"

namespace MessagingService {

PubNubChannelCreator::PubNubChannelCreator() : log_(logger::get_logger("PubNubChannelCreator")) {}

PubNubChannelCreator::~PubNubChannelCreator() = default;

// The entry is replaced after parsing has succeeded, so a text that makes parse throw leaves the
// earlier config_ in place.
void PubNubChannelCreator::initialize(const std::string& configuration) {
  ServiceConfigSet configs;
  configs.parse(configuration);
  config_ = configs.find(ServiceConfigSet::PUBNUB);
}

void PubNubChannelCreator::createChannels() {
  if (!config_) throw std::logic_error("Cannot create channels for PubNub");
  if (log_->is_enabled(logger::debug)) log_->debug("Setting up messaging service for PubNub");
  // Settings are read before the client is exchanged: if they are refused, the factory and any
  // earlier stacks stay as they were.
  messaging::pub_nub_config settings = messaging::pub_nub_config::fromProviderInfo(config_->getProviderInfo());
  // Replaces whatever "appversion" the provider info supplied.
  settings.app_version = appVersion();
  settings.encryption_mode = config_->getEncryptionMode();
  settings.symmetric_key = config_->getSymmetricKey();
  // This factory is a temporary source of a new client. take_client copies its shared pointer, so
  // the client outlives the local object.
  messaging::pub_nub_channel_factory fresh;
  factory_.take_client(fresh);
  // Must precede both stacks, since a channel may fetch its requests from the client while it is
  // being constructed, as pub_nub_channel does.
  applyProxy();
  pub_ = makePubChannel(*config_, settings);
  sub_ = makeSubChannel(*config_, settings);
}

std::shared_ptr<const messaging::pub_nub_config> PubNubChannelCreator::channelSettings(
    const messaging::pub_nub_config& settings, const std::string& channel, const std::string& token) {
  // Copying generates a new uuid instead of taking over the one in `settings`, which is what gives
  // the two stacks different identities.
  auto own = std::make_shared<messaging::pub_nub_config>(settings);
  own->channel = channel;
  own->auth_key = token;
  return own;
}

PubNubChannelCreator::stack PubNubChannelCreator::makePubChannel(const ServiceConfig& entry,
                                                                 const messaging::pub_nub_config& settings) {
  return factory_.create_channel(channelSettings(settings, entry.getPubChannel(), entry.getPubToken()));
}

PubNubChannelCreator::stack PubNubChannelCreator::makeSubChannel(const ServiceConfig& entry,
                                                                 const messaging::pub_nub_config& settings) {
  return factory_.create_presence_channel(channelSettings(settings, entry.getSubChannel(), entry.getSubToken()));
}

void PubNubChannelCreator::applyProxy() {
  std::shared_ptr<Proxy::Proxy> proxy;
  if (ServiceContainer::isRegistered<ProxyService>()) proxy = ServiceContainer::resolve<ProxyService>()->currentProxy();
  if (!proxy) {
    if (log_->is_enabled(logger::debug)) log_->debug("No proxy detected");
    return;
  }
  const std::string setting = proxy->urlText();
  if (log_->is_enabled(logger::debug)) log_->debug("Using proxy: ", rest::maskProxySetting(setting));
  factory_.set_proxy(setting);
}

std::string PubNubChannelCreator::appVersion() { return createVersionChecker()->getCurrentVersion(); }

}  // namespace MessagingService
