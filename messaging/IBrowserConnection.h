#pragma once
// IBrowserConnection: one web page's session on the browser websocket server, as the messaging side
// sees it once the session's handshake is complete (the user library's browser connection implements
// it). The websocket channel sends through it and receives its frames.
//
// Contract for implementations:
// - sendJson(value): writes the value as compact JSON text (keys in order, no blanks, one line feed at
//   the end) and sends it as one text frame, unless the connection is closed; true when the frame was
//   handed to the socket. May be called from any thread.
// - setOnMessage(callback): the callback gets the text of each text frame of the established session,
//   exactly as it arrived, on the server's I/O thread, one frame at a time. setOnClose(callback): the
//   callback runs once the websocket has closed. Setting again replaces the callback.
// - clearOnMessage(), clearOnClose(): remove the callbacks. A call of a callback already under way may
//   still finish (a callback may also clear itself while it runs); no call starts afterwards.
// - markClosed(): the session's state becomes closed, for good: no further frame is relayed and
//   nothing more is sent. The websocket itself stays open.
// - close(): ends the session: marks it closed and has the server close its websocket.
// - sessionId(): the page's session id from its acknowledgement. sessionInfo(): the page's
//   acknowledgement as received, with the "encryptionInfo" of its second acknowledgement copied in.
//   Both are fixed once the session is established.

#include <functional>
#include <string>

#include <json/value.h>

class IBrowserConnection {
 public:
  using message_callback = std::function<void(const std::string&)>;
  using close_callback = std::function<void()>;

  virtual ~IBrowserConnection() = default;

  virtual bool sendJson(const Json::Value& value) = 0;
  virtual void setOnMessage(message_callback callback) = 0;
  virtual void setOnClose(close_callback callback) = 0;
  virtual void clearOnMessage() = 0;
  virtual void clearOnClose() = 0;
  virtual void markClosed() = 0;
  virtual void close() = 0;
  virtual std::string sessionId() const = 0;
  virtual Json::Value sessionInfo() const = 0;
};
