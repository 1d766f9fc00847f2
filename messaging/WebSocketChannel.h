#pragma once
// MessagingService::WebSocketChannel: the concrete channel at the bottom of a browser websocket
// session's stack, over one established browser connection (IBrowserConnection). It sends each
// message as one text frame and hands the page's requests to the listeners of their context.
//
// - publish(message): the message's own JSON form (a part writes its content as a JSON string) goes to
//   sendJson; the result is not looked at.
// - start_listening(): installs this channel's frame and close callbacks on the connection (again:
//   replaces them).
// - A frame is read as JSON (comments allowed) and as a message; one of type "request" (exactly) is
//   delivered to the listeners of its context. Anything else is dropped: text that is no JSON and
//   other types silently, a value that is no message (an array, a member of the wrong kind) with one
//   debug line that names the reason, never the frame. A frame never ends the session.
// - The connection's close delivers the presence event "leave" to the presence listeners, once.
// - stop_listening(): marks the connection closed, so it relays nothing more; the delivery worker keeps
//   running (a "leave" still arrives).
// - Destruction: marks the connection closed, removes both callbacks, waits for a callback call that is
//   under way, then closes the websocket. From then on nothing of the channel runs, whatever the
//   connection does.
//
// Callbacks run on the connection's thread and only queue deliveries; listeners run on the channel's
// delivery worker, in frame order.

#include <memory>
#include <mutex>
#include <string>

#include "messaging/AbstractChannel.h"
#include "messaging/IBrowserConnection.h"

namespace MessagingService {

class WebSocketChannel : public messaging::abstract_channel {
 public:
  // Throws std::invalid_argument for an empty connection. Does not touch the connection.
  explicit WebSocketChannel(std::shared_ptr<IBrowserConnection> connection);
  ~WebSocketChannel() override;

  void publish(const messaging::message& msg) override;
  void start_listening() override;
  void stop_listening() override;

 private:
  // What the connection's callbacks hold: the channel, until its destructor takes it away. The mutex
  // is held while a callback runs in the channel, so the destructor waits for such a call.
  struct callback_target {
    std::mutex mutex;
    WebSocketChannel* channel;
  };

  void handleMessage(const std::string& text);
  void handleCloseConnection();

  const std::shared_ptr<IBrowserConnection> connection_;
  const std::shared_ptr<callback_target> target_;
  std::once_flag leaveDelivered_;
};

}  // namespace MessagingService
