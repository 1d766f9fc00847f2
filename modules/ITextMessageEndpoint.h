#pragma once
// ITextMessageEndpoint: the one thing a connection object of a local server needs of the server's
// websocket endpoint: queue a text message on one of its connections.
//
// queueText may be called from any thread, also while the caller holds a lock that the endpoint's
// I/O thread may wait for: it only hands the message to the library's queue of that connection and
// never waits for the I/O thread. It answers the library's error (a connection that is gone or no
// longer open, for instance), or an empty error code when the message was queued. It never throws.

#include <memory>
#include <string>
#include <system_error>

class ITextMessageEndpoint {
 public:
  // The library's weak handle of one connection.
  using Handle = std::weak_ptr<void>;

  virtual std::error_code queueText(const Handle& connection, const std::string& text) = 0;

 protected:
  ~ITextMessageEndpoint() = default;
};
