#pragma once
// IBrowserEndpoint: what a browser connection (WSBrowserConnection) needs of the browser websocket
// server's endpoint: queue a text frame on its websocket, and have its websocket closed.
//
// Both may be called from any thread, also while the caller holds a lock that the endpoint's I/O
// thread may wait for: they only hand the frame or the close to the endpoint and never wait for the
// I/O thread. Neither throws.
// - queueText answers the library's error (a websocket that is gone or no longer open), or an empty
//   error code when the frame was queued.
// - queueClose starts the closing handshake with the code and reason; a websocket that is gone is
//   left alone.
// - now is the server's clock, by which a connection times its opening and its last message.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

class IBrowserEndpoint {
 public:
  // The library's weak handle of one websocket.
  using Handle = std::weak_ptr<void>;

  virtual ~IBrowserEndpoint() = default;

  virtual std::error_code queueText(const Handle& connection, const std::string& text) = 0;
  virtual void queueClose(const Handle& connection, std::uint16_t code, const std::string& reason) = 0;
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};
