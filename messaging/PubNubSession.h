#pragma once
// MessagingService::PubNubSession: a messaging session over the remote messaging service. It publishes
// through one stack and receives through another (PubNubChannelCreator builds both from the page's
// configuration text), each encrypt(split(channel)); the receiving stack sits on the heartbeat channel.
//
// - configure(text): builds both stacks (their errors pass to the caller: std::logic_error "Cannot
//   create channels for PubNub" without a "pubnub" provider, std::invalid_argument for a root that is
//   no object, the JSON library's error for an unusable "maxsize" or "heartbeat"); the id is the
//   configuration's "sessionid" (or the fresh id the configuration set made up).
// - start(), once the service has registered, subscribed and set the session listening:
//     1. the receiving stack switches to the configured encryption, so the page's first encrypted
//        request, which may follow the session-active message at once, is read;
//     2. the "session-active" event goes out in the clear, its "app_encryption" naming the mode now in
//        force ("AES-256-CBC", or "NONE" when the configuration offered no usable mode);
//     3. the publishing stack switches too.
//   A key that the encrypt channel refuses throws its std::invalid_argument at step 1, so such a
//   session publishes nothing. Publishes from other threads wait while start runs, so no reply goes
//   out between the session-active message and the switch.
// - stop(): closes the deliveries (MessagingSession), removes both error handlers and the presence
//   listener, stops the heartbeat and the publishing stack. The poll loop runs on until the session is
//   released; what it receives reaches no handler.
// - leave() (MessagingSession's): closes the deliveries, removes the presence listener, stops the
//   heartbeat, and tells the service that the client leaves.
// - setErrorHandler(handler): on both stacks, called with this session's id.
// - pubChannel(), subChannel(): the stacks; std::runtime_error "PubChannel is null pointer" or
//   "SubChannel is null pointer" before configure.
// Logger "PubNubSession"; no line shows a token, the key or the configuration.

#include <memory>
#include <mutex>
#include <string>

#include "messaging/MessagingSession.h"

namespace messaging {
class encrypt_message_channel;
}

namespace MessagingService {

class PubNubChannelCreator;

class PubNubSession : public MessagingSession {
 public:
  static constexpr const char* SESSION_ENCRYPTION = "AES-256-CBC";

  PubNubSession();
  ~PubNubSession() override;

  bool isActive() const override;
  void start() override;
  void publish(const SessionMessage& message) override;
  void setErrorHandler(error_handler handler) override;
  void stop() override;
  std::shared_ptr<messaging::presence_channel> pubChannel() const override;
  std::shared_ptr<messaging::presence_channel> subChannel() const override;

  virtual void configure(const std::string& configuration);
  virtual void makeChannels(const std::string& configuration);
  virtual std::shared_ptr<PubNubChannelCreator> makeChannelCreator(const std::string& configuration);

 private:
  std::shared_ptr<messaging::encrypt_message_channel> pub_;
  std::shared_ptr<messaging::encrypt_message_channel> sub_;
  // Held by start for the session-active message and the switch, and by every publish.
  std::mutex publishMutex_;
};

}  // namespace MessagingService
