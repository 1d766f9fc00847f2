#pragma once
// messaging::pub_nub_channel_factory: makes the channel stacks of a session over the remote messaging
// service, encrypt(split(channel)) over one HTTP client that every channel of the factory shares.
//
// - The client is made with default settings and a time-out of 330 s (long enough for the subscribe
//   long poll).
// - create_channel(config): the publishing stack, over a plain pub_nub_channel;
//   create_presence_channel(config): the receiving stack, over the heartbeat channel of
//   create_heartbeat_channel, whose heartbeat starts at once. Both take the configuration's max_size,
//   encryption_mode and symmetric_key; the encryption stays off until the stack is told to switch. An
//   empty configuration throws std::invalid_argument.
// - set_proxy(setting): the proxy (a detected proxy's address text) for every request the client hands
//   out afterwards, so it is set before the channels are made; a setting that names no usable proxy
//   throws rest::invalid_proxy_setting and changes nothing.
// - create_default_channel(): empty (a channel of this kind needs a configuration).
// - take_client(other): this factory's client becomes `other`'s (so a creator starts afresh with a new
//   client and new request pools).

#include <memory>
#include <string>

#include "messaging/ChannelFactory.h"

namespace rest {
class http_client;
}

namespace messaging {

class encrypt_message_channel;
class presence_channel;
class pub_nub_heartbeat_channel;
struct pub_nub_config;

class pub_nub_channel_factory : public channel_factory {
 public:
  static constexpr int CLIENT_TIMEOUT_SECONDS = 330;

  pub_nub_channel_factory();
  ~pub_nub_channel_factory() override;

  std::shared_ptr<channel> create_default_channel() override { return nullptr; }
  virtual std::shared_ptr<encrypt_message_channel> create_channel(const std::shared_ptr<const pub_nub_config>& config);
  virtual std::shared_ptr<encrypt_message_channel> create_presence_channel(
      const std::shared_ptr<const pub_nub_config>& config);
  virtual std::shared_ptr<pub_nub_heartbeat_channel> create_heartbeat_channel(
      const std::shared_ptr<const pub_nub_config>& config);
  virtual void set_proxy(const std::string& setting);

  void take_client(pub_nub_channel_factory& other) { client_ = other.client_; }
  const std::shared_ptr<rest::http_client>& client() const { return client_; }

 private:
  std::shared_ptr<encrypt_message_channel> stack_over(std::shared_ptr<presence_channel> bottom,
                                                      const pub_nub_config& config) const;

  std::shared_ptr<rest::http_client> client_;
};

}  // namespace messaging
