// The REST client's TLS connection (rest::net::ssl_tcp_socket) over a socket whose peer hands over
// its records cut anywhere: a handshake with an in-process TLS server (TLS 1.2 or 1.3) on the other
// end of a socket pair, whose bytes go out in pieces of 1 to 64 bytes (or more) as the input says, each
// piece only once the last one has been read, then an echo of the input's data; on the input's
// choice one byte of what the server sends is changed on the way. The server ends the connection once
// it has nothing more to do, so that no input waits out the client's time limits.
//
// Properties:
// - records cut at any byte make no difference: an unchanged stream always completes the handshake
//   and the certificate check, and carries the data both ways unchanged;
// - a changed byte ends in a refusal (ssl_network_error or network_error from the handshake, a failed
//   read or write) or, where the change does not matter, in the same result: the data that arrives
//   is never other bytes than those sent.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fuzz/FuzzSupport.h"
#include "fuzz/TlsFuzzPki.h"
#include "http/EndPoint.h"
#include "http/NetworkErrors.h"
#include "http/SslTcpSocket.h"

namespace {

struct Plan {
  std::string cuts;  // one byte per piece: its size
  bool small = true;
  std::size_t changeAt = SIZE_MAX;
  uint8_t changeBy = 0;
  int version = TLS1_2_VERSION;
};

// The server end: reads what the client sends, answers it, and hands its bytes over piece by piece.
void serve(int socket, int client, const Plan& plan, std::string& echoed) {
  static SSL_CTX* contexts[2] = {fuzz::tlsServerContext(TLS1_2_VERSION), fuzz::tlsServerContext(TLS1_3_VERSION)};
  SSL* ssl = SSL_new(contexts[plan.version == TLS1_3_VERSION ? 1 : 0]);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_accept_state(ssl);
  std::string pending;
  std::size_t sent = 0, cut = 0;
  // It ends the connection when the client has gone, or when nothing has moved for a while: a short
  // while for a changed stream (the client may wait for bytes that never come), a long one for an
  // unchanged one (a loaded machine may be slow, and the client always ends it first).
  const int patience = plan.changeAt != SIZE_MAX ? 40 : 3000;
  int idle = 0;
  char buffer[16384];
  while (idle < patience) {
    pollfd ready{socket, POLLIN, 0};
    bool moved = false;
    if (::poll(&ready, 1, 1) > 0) {
      const ssize_t n = ::read(socket, buffer, sizeof buffer);
      if (n <= 0) break;  // the client has gone
      BIO_write(in, buffer, static_cast<int>(n));
      moved = true;
    }
    if (!SSL_is_init_finished(ssl)) {
      SSL_do_handshake(ssl);
    } else {
      for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
        echoed.append(buffer, static_cast<std::size_t>(n));
        SSL_write(ssl, buffer, n);
      }
    }
    for (int n; (n = BIO_read(out, buffer, sizeof buffer)) > 0;) pending.append(buffer, static_cast<std::size_t>(n));
    // The next piece, once the client has read the last one.
    int queued = 0;
    if (!pending.empty() && ::ioctl(client, FIONREAD, &queued) == 0 && queued == 0) {
      const std::size_t wanted = cut < plan.cuts.size() ? static_cast<uint8_t>(plan.cuts[cut++]) : 255;
      std::size_t n = std::min(pending.size(), 1 + (plan.small ? wanted % 64 : wanted * 64));
      std::string piece = pending.substr(0, n);
      if (plan.changeAt >= sent && plan.changeAt < sent + n)
        piece[plan.changeAt - sent] ^= static_cast<char>(plan.changeBy | 1);
      const ssize_t written = ::send(socket, piece.data(), n, MSG_NOSIGNAL);
      if (written <= 0) break;
      pending.erase(0, static_cast<std::size_t>(written));
      sent += static_cast<std::size_t>(written);
      moved = true;
    }
    idle = moved || !pending.empty() ? 0 : idle + 1;
  }
  SSL_free(ssl);
  ::shutdown(socket, SHUT_RDWR);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The client trusts the fuzz root alone: the trust store folders of this target's own scratch folder.
  const std::string stores = fuzz::Scratch::get().file("stores");
  for (const char* store : {"ROOT", "MY", "CA", "TRUST"}) std::filesystem::create_directories(stores + "/" + store);
  std::ofstream(stores + "/ROOT/root.pem") << fuzz::TlsPki::get().rootPem;
  ::setenv("TESSARIN_CERT_STORES", stores.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Plan plan;
  plan.version = input.ConsumeBool() ? TLS1_3_VERSION : TLS1_2_VERSION;
  plan.small = input.ConsumeBool();
  if (input.ConsumeIntegralInRange<int>(0, 3) == 0) plan.changeAt = input.ConsumeIntegralInRange<std::size_t>(0, 6000);
  plan.changeBy = input.ConsumeIntegral<uint8_t>();
  const std::string message = input.ConsumeRandomLengthString(2048) + "!";
  plan.cuts = input.ConsumeRemainingBytesAsString();
  const bool change = plan.changeAt != SIZE_MAX;

  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  std::string echoed;
  std::thread server([&] { serve(pair[1], pair[0], plan, echoed); });

  auto endPoint = std::make_shared<rest::net::end_point_t>();
  endPoint->host = "localhost";
  auto socket = std::make_shared<rest::net::ssl_tcp_socket>(pair[0], endPoint, "localhost");
  socket->setHandshakeTimeout(std::chrono::seconds(5));
  socket->setReadTimeout(std::chrono::seconds(5));
  std::string back;
  bool refused = false;
  try {
    socket->handshake();
    std::size_t written = 0;
    while (written < message.size()) {
      const std::int64_t n = socket->write(message.data() + written, message.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    while (back.size() < message.size()) {
      const std::int64_t n = socket->read(buffer, sizeof buffer);
      if (n <= 0) break;
      back.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const rest::net::network_error&) {
    refused = true;
  } catch (const rest::net::ssl_network_error&) {
    refused = true;
  }
  socket->close();
  server.join();
  ::close(pair[1]);
  if (!change) FUZZ_CHECK(!refused && back == message);
  FUZZ_CHECK(message.compare(0, back.size(), back) == 0);  // never other bytes
  FUZZ_CHECK(echoed.size() <= message.size() && message.compare(0, echoed.size(), echoed) == 0);
  return 0;
}
