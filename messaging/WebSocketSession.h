#pragma once
// MessagingService::WebSocketSession: a messaging session over one browser connection whose handshake
// with the page is complete (the page's acknowledgements and the application's "session-active" went
// in the clear before the session exists). One channel stack serves both directions:
// encrypt(split(WebSocketChannel)).
//
// - configure(connection): the id is the connection's session id; the stack is made from the
//   connection's handshake information read as a messaging configuration: its "websocket" provider
//   gives the maximum part size ("maxsize", 500 when absent), the encryption mode and the key. A
//   configuration without a "websocket" provider throws std::invalid_argument, and the session stays
//   without a channel (so the service registers nothing). The connection is not touched until listen.
// - start(): switches the stack to the configured encryption ({"encrypt": true}); a key the encrypt
//   channel refuses throws its std::invalid_argument, and the stack stays in the clear.
// - stop(): closes the deliveries (MessagingSession), removes the error handler and the presence
//   listener and stops listening (the connection relays nothing more).
// - leave() (MessagingSession's): closes the deliveries, removes the presence listener, stops
//   listening and leaves (nothing to announce over a websocket).
// - pubChannel(), subChannel(): the stack; std::runtime_error "Channel is null pointer" before
//   configure.
// Releasing the session releases the stack, which closes the browser connection.

#include <memory>

#include "messaging/IBrowserConnection.h"
#include "messaging/MessagingSession.h"

namespace messaging {
class encrypt_message_channel;
}

namespace MessagingService {

class WebSocketSession : public MessagingSession {
 public:
  WebSocketSession();
  ~WebSocketSession() override;

  bool isActive() const override { return channel_ != nullptr; }
  void start() override;
  void setErrorHandler(error_handler handler) override;
  void stop() override;
  std::shared_ptr<messaging::presence_channel> pubChannel() const override;
  std::shared_ptr<messaging::presence_channel> subChannel() const override;

  virtual void configure(const std::shared_ptr<IBrowserConnection>& connection);
  virtual std::shared_ptr<messaging::encrypt_message_channel> makeChannel(
      const std::shared_ptr<IBrowserConnection>& connection);

 private:
  std::shared_ptr<messaging::encrypt_message_channel> channel_;
};

}  // namespace MessagingService
