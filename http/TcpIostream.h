#pragma once
// The character stream of one HTTP connection: requests are written to it and responses read from it.
// A new stream is not connected (its end-of-file state is set); connect() opens a plain connection,
// upgradeToTls() turns it into TLS, cancel() from any thread ends every wait of the connection at once.
//
// Socket errors are passed on as exceptions (rest::net::network_error), never swallowed into a stream
// mark: the stream throws what its device throws (its exception mask holds badbit), and a write the
// device refuses throws "Network error: the connection ended while sending". The end of the input
// (the peer closed, the read wait ran out, a cancel) is the end-of-file mark; inputEnd() says which.

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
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
  // How the input last ended (the device's lastReadEnd); closed without a device.
  read_end inputEnd() const;

 private:
  // Sets the end-of-file state alone: "not connected".
  void markNotConnected();

  stream_buffer buffer_;
  mutable std::mutex mutex_;
  std::chrono::milliseconds connectTimeout_;
  LoggerPtr log_;
};

// Why `in` ended, when it is a connection's stream (a memory copy has no such reason).
std::optional<read_end> inputEndOf(const std::istream& in);
// A few words on how a connection's input ended, for error texts: "the server closed the connection",
// "no data within the read time-out", "the request was cancelled"; "the input ended" for other streams.
std::string inputEndText(const std::istream& in);

}  // namespace net
}  // namespace rest
