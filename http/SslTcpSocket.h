#pragma once
// A TLS connection over a connected TCP handle taken from a plain tcp_socket. The handshake checks the
// server certificate against the process's trust store and the dialled host name. Every wait (handshake,
// read, write) also watches the cancel handle, so cancel() from another thread ends it at once.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "http/TcpSocket.h"

struct ssl_st;      // the cipher library's SSL
struct ssl_ctx_st;  // SSL_CTX
struct x509_st;     // X509

namespace rest {
namespace net {

class ssl_tcp_socket : public tcp_socket, public std::enable_shared_from_this<ssl_tcp_socket> {
 public:
  static constexpr std::chrono::milliseconds defaultHandshakeTimeout{60000};
  // TLS writes are cut into records of at most this many bytes.
  static constexpr std::size_t writeChunk = 32768;

  // Takes over handle (it is closed by this socket).
  ssl_tcp_socket(int handle, std::shared_ptr<end_point_t> endPoint, std::string host);
  ~ssl_tcp_socket() override;

  std::int64_t write(const char* data, std::size_t length) override;
  std::int64_t read(char* buffer, std::size_t size) override;
  void cancel() override;
  void close() override;
  std::shared_ptr<socket_device> upgrade(const std::string& host) override;
  int reuseStatus() override { return -1; }
  // Sets up TLS on the connected handle: context, trust store, SNI, handshake, certificate check.
  // Throws ssl_network_error.
  void handshake() override;
  // The same set-up as handshake() when no context exists yet.
  void open() override;

  // Adds one PEM certificate to the context's certificate store (after set-up).
  void addTrustedCa(const std::string& pem);
  // The handshake is always non-blocking on this platform; the flag only sets the TLS write mode.
  void setBlocking(bool blocking);
  void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout_ = timeout; }

  const std::string& host() const { return host_; }

 private:
  void setUp();  // caller holds mutex_
  void createContext();
  void runHandshake();
  void checkServerCertificate();
  // A warning line with the library's reason for a failed handshake or a refused certificate.
  void logRefusal() const;
  void release();  // frees the TLS state and closes the handle; caller holds mutex_
  // Waits for what the TLS connection asked for (SSL_ERROR_WANT_READ / _WRITE); false when not ready.
  bool waitFor(int sslError, std::chrono::milliseconds timeout);

  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  x509_st* peerCertificate_ = nullptr;
  const std::string host_;  // the context's application data points at it
  std::chrono::milliseconds handshakeTimeout_ = defaultHandshakeTimeout;
  // One TLS connection object serves one thread at a time: reads, writes, set-up and cancel take it.
  std::mutex mutex_;
  LoggerPtr sslLog_;
};

}  // namespace net
}  // namespace rest
