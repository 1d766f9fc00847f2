#pragma once
// MessagingService::PubNubChannelCreator: builds the two channel stacks of a PubNub session from the
// "pubnub" provider of the page's messaging configuration.
//
// - initialize(text): parses the configuration (ServiceConfigSet::parse) and keeps its "pubnub" entry
//   (none when the text names no such provider); the set's std::invalid_argument passes to the caller.
// - createChannels(): without an entry std::logic_error "Cannot create channels for PubNub". Otherwise
//   the PubNub settings of the entry's "providerinfo" (their errors pass to the caller) with the
//   application's version and the entry's encryption mode and key; a fresh factory, so a fresh HTTP
//   client; the proxy (applyProxy); then the publishing stack on "pubchannel" with "pubtoken" and the
//   receiving stack, whose heartbeat starts at once, on "subchannel" with "subtoken". Each stack works
//   from its own copy of the settings, with a client identity (uuid) of its own, and sends only its
//   own token. Neither stack listens yet.
// - applyProxy(): the proxy that the registered ProxyService detected for the portal, for every request
//   of both stacks; without a proxy service or a detected proxy the requests go direct. The proxy's
//   address is logged with any credentials masked.
// - pubChannel(), subChannel(): the stack tops, empty before createChannels.
//
// Logger "PubNubChannelCreator". No line shows a token or the key.

#include <memory>
#include <string>

#include "logging/Logger.h"
#include "messaging/PubNubChannelFactory.h"
#include "messaging/ServiceConfig.h"

namespace messaging {
class encrypt_message_channel;
struct pub_nub_config;
}  // namespace messaging

namespace MessagingService {

class PubNubChannelCreator {
 public:
  using stack = std::shared_ptr<messaging::encrypt_message_channel>;

  PubNubChannelCreator();
  virtual ~PubNubChannelCreator();

  virtual void initialize(const std::string& configuration);
  virtual stack pubChannel() const { return pub_; }
  virtual stack subChannel() const { return sub_; }
  virtual void createChannels();
  virtual std::shared_ptr<ServiceConfig> serviceConfig() const { return config_; }
  virtual stack makePubChannel(const ServiceConfig& entry, const messaging::pub_nub_config& settings);
  virtual stack makeSubChannel(const ServiceConfig& entry, const messaging::pub_nub_config& settings);
  virtual void applyProxy();
  virtual std::string appVersion();

 protected:
  // The settings of one stack: a copy (with its own uuid) on that channel with that token.
  static std::shared_ptr<const messaging::pub_nub_config> channelSettings(const messaging::pub_nub_config& settings,
                                                                          const std::string& channel,
                                                                          const std::string& token);

  std::shared_ptr<ServiceConfig> config_;
  messaging::pub_nub_channel_factory factory_;
  stack pub_;
  stack sub_;
  LoggerPtr log_;
};

}  // namespace MessagingService
