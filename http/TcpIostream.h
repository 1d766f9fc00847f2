#pragma once
// The character stream of one HTTP connection: requests are written to it and responses read from it.
// A new stream is not connected (its end-of-file state is set); connect() opens a plain connection,
// upgradeToTls() turns it into TLS, cancel() from any thread ends every wait of the connection at once.

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "http/SocketDevice.h"
#include "http/StreamBuffer.h"
#include "logging/Logger.h"

namespace rest {

class url;

namespace net {

class tcp_iostream : public std::iostream {
 public:
  tcp_iostream();
  ~tcp_iostream() override;
  tcp_iostream(const tcp_iostream&) = delete;
  tcp_iostream& operator=(const tcp_iostream&) = delete;

  // Cancels the current device, then connects a new plain socket to the URL's host and port.
  // Throws what resolution and connect throw; the stream is then not connected (end-of-file state).
  void connect(const url& target);
  // The read time-out of the device, in whole seconds.
  void setTimeout(int seconds);
  void setReadTimeout(std::chrono::milliseconds timeout);
  // The connect time-out of later connects (default tcp_socket::defaultConnectTimeout).
  void setConnectTimeout(std::chrono::milliseconds timeout);
  // Replaces the device with its TLS form for host and runs the handshake (throws ssl_network_error).
  void upgradeToTls(const std::string& host);
  // Cancels the device and sets the end-of-file state; callable from any thread.
  void cancel();
  // After a response: drops the connection when the peer ends it (closedByPeer) or when its kind
  // carries one request only (TLS); otherwise a plain connection stays for the next request.
  void releaseAfterResponse(bool closedByPeer);
  void setDevice(std::shared_ptr<socket_device> device);
  std::shared_ptr<socket_device> device() const;

 private:
  stream_buffer buffer_;
  mutable std::mutex mutex_;
  std::chrono::milliseconds connectTimeout_;
  LoggerPtr log_;
};

}  // namespace net
}  // namespace rest
