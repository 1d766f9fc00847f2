#pragma once
// A local TLS server for the engine's TLS tests: plain OpenSSL on a listening socket at 127.0.0.1 on a
// port the system chooses, the server side of the handshakes that the engine's client runs over its
// own transports.
//
// It serves the certificate chain it is given (server certificate first, then any further
// certificates the peer is sent), pinned to one TLS version (1.2 or 1.3) per server, and records the
// cipher suites each client offers in its hello, in the order offered (names as the library knows
// them, "0x%04x" for codes it does not, such as the renegotiation SCSV).
//
// One connection at a time, on the server's own thread; what it does with each is its behaviour:
//   echo         handshake, then send back whatever arrives until the peer closes
//   restartTls   handshake, echo one read, end TLS with one close_notify (not waiting for the peer's),
//                then a new handshake on the same socket and echo as above
//   dropInHello  read the client's hello, then end the connection (without a reset)
//   dropAfterHandshake  handshake, then close the connection without a close alert
//   renegotiate  handshake (TLS 1.2), then a hello request (the client must answer with a new
//                handshake, which it writes from inside its next read) and one byte "k"; then echo
//   silent       accept and read but never answer
//
// Threads: the accessors are safe on any thread. The destructor stops the server: it wakes the thread
// out of any wait, closes the connection and joins.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/support/TlsTestPki.h"

struct ssl_ctx_st;

class TlsTestServer {
 public:
  enum class Behaviour { echo, restartTls, dropInHello, silent, dropAfterHandshake, renegotiate };

  struct Options {
    int tlsVersion = 0x0303;             // TLS1_2_VERSION or TLS1_3_VERSION (0x0304)
    std::string cipherList = "ALL";      // TLS 1.2 suites the server accepts
    bool nullCiphers = false;            // accept the NULL suites (security level 0)
    Behaviour behaviour = Behaviour::echo;
    std::vector<TlsTestCertificate> chain;  // [0] is the server's certificate with its key
  };

  explicit TlsTestServer(Options options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return port_; }

  // The suites of the last client hello (empty before the first).
  std::vector<std::string> offeredCiphers() const;
  // Completed server handshakes so far.
  int handshakes() const;
  // Waits (bounded, for a failing test) until count handshakes completed; false when they did not.
  bool waitForHandshakes(int count) const;
  // "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384" of the last handshake.
  std::string negotiated() const;
  // The last handshake failure seen by the server ("" when none).
  std::string lastError() const;

 private:
  void run();
  void serve(int fd);
  bool accept_tls(int fd, struct ssl_st** ssl);
  void echo(struct ssl_st* ssl, bool once);

  static int on_client_hello(struct ssl_st* ssl, int* alert, void* self);

  Options options_;
  ssl_ctx_st* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> offered_;
  int handshakes_ = 0;
  std::string negotiated_;
  std::string lastError_;
  int connection_ = -1;
  bool stopping_ = false;
};
