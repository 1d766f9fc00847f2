#pragma once
// The client end of a test connection over the engine's TCP transport: the transport connected to a
// local test server (such as TlsTestServer) and the transport BIO it hands out, for the TLS layer or
// plain traffic. The BIO does not own the socket; the transport closes it when the link ends.
//
// The thread that makes and ends a link must be an engine thread or registered (sys_thread_register).

#include <openssl/bio.h>

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"

class TcpTransportLink {
 public:
  // Connects to 127.0.0.1:port within timeout_ms; reports of the transport go to messages (may be
  // null). connected() says whether it worked.
  TcpTransportLink(int port, const tecl_callbacks* messages = nullptr, int32_t timeout_ms = 10000);
  ~TcpTransportLink();
  TcpTransportLink(const TcpTransportLink&) = delete;
  TcpTransportLink& operator=(const TcpTransportLink&) = delete;

  bool connected() const { return bio_ != nullptr; }
  BIO* bio() const { return bio_; }
  void* handle() const { return handle_; }

 private:
  void* handle_ = nullptr;
  BIO* bio_ = nullptr;
};
