/*
 * Connects over the engine's TCP transport on construction and on destruction frees the BIO before
 * ending the transport; a failed create or connect leaves the BIO null, which BIO_free accepts.
 */
#include "tests/engine/support/TcpTransportLink.h"

#include <sys/socket.h>

#include "engine/transports/tcp_transport.h"

TcpTransportLink::TcpTransportLink(int port, const tecl_callbacks* messages, int32_t timeout_ms) {
  const transport_methods* tcp = tcp_transport_methods();
  handle_ = tcp->create("127.0.0.1", port, nullptr, 0, nullptr, nullptr, messages);
  if (!handle_) return;
  sockaddr_storage local{};
  if (tcp->connect(handle_, reinterpret_cast<sockaddr*>(&local), timeout_ms) == 1) bio_ = tcp->get_bio(handle_);
}

TcpTransportLink::~TcpTransportLink() {
  BIO_free(bio_);
  if (handle_) tcp_transport_methods()->term(handle_);
}
