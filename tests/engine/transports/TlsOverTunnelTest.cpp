// TLS over the HTTP tunnel: the engine's TLS client over the http_transport BIO, the local TLS test
// server behind the test tunnel server (its stream relayed to the TLS server's port), straight and
// through the keep-alive proxy; 20 MB each way must arrive byte for byte.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/transports/bio_http.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/chssl.h"
#include "engine/transports/httptrans.h"
#include "tests/engine/support/EngineThreads.h"
#include "tests/engine/support/ForwardProxy.h"
#include "tests/engine/support/HttpWire.h"
#include "tests/engine/support/TlsTestPki.h"
#include "tests/engine/support/TlsTestServer.h"
#include "tests/engine/support/TunnelServer.h"
#include "tests/support/PemObjects.h"

namespace {

// The static inside the function is built on the first call and then shared, so both parameter
// runs use one set of certificates. The server's chain and the root that the client trusts must
// come from this same object, or the handshake would not verify.
const TlsTestPki& pki() {
  static const TlsTestPki shared = TlsTestPki::make();
  return shared;
}

// Copies bytes both ways between two sockets until either side ends.
class Relay {
 public:
  // The threads start inside the initialiser list and read a_ and b_ through this, so both
  // descriptors must be declared before the threads in the class. One thread serves each
  // direction.
  Relay(int a, int b) : a_(a), b_(b), one_([this] { pump(a_, b_); }), two_([this] { pump(b_, a_); }) {}
  // Shutting both sockets down wakes a pump blocked in recv or send, so the joins can finish.
  // Closing comes last because a closed descriptor number could be reused while a pump still held
  // it.
  ~Relay() {
    ::shutdown(a_, SHUT_RDWR);
    ::shutdown(b_, SHUT_RDWR);
    one_.join();
    two_.join();
    ::close(a_);
    ::close(b_);
  }

 private:
  // Moves one direction only. The end of input is passed on as a half-close, so the opposite pump
  // can go on delivering what is still under way.
  static void pump(int from, int to) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      ssize_t sent = 0;
      // A stream send may take only part of the buffer, so the rest is offered again from the
      // offset reached.
      while (sent < n) {
        const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }
  int a_;
  int b_;
  std::thread one_;
  std::thread two_;
};

class TlsOverTunnel : public ::testing::TestWithParam<bool> {};

TEST_P(TlsOverTunnel, TwentyMegabytesEachWayByteForByte) {
  const bool through_proxy = GetParam();
  engine_test::Registered self;
  TlsTestServer::Options options;
  options.tlsVersion = TLS1_3_VERSION;
  options.chain = {pki().server};
  TlsTestServer tls_server(options);
  engine_test::TunnelServer tunnel_server;
  engine_test::ForwardProxy proxy;

  // The proxy runs in both cases; only a non-null host and its port route the session through it.
  httptrans_session* session = httptrans_init("127.0.0.1", tunnel_server.port(), through_proxy ? "127.0.0.1" : nullptr,
                                              through_proxy ? proxy.port() : 0, nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(httptrans_connect(session, 10000), 0);
  ASSERT_EQ(httptrans_set_session_mode(session, 1), 0);
  const int stream = tunnel_server.accept_stream();
  ASSERT_GE(stream, 0);
  const int upstream = engine_test::connect_loopback(tls_server.port());
  ASSERT_GE(upstream, 0);
  // The relay owns both descriptors from here. It is declared after the two servers, so it is
  // destroyed, and its threads joined, before they are.
  Relay relay(stream, upstream);

  int32_t error = -1;
  SSL_CTX* context = chssl_ctx_new(&error);
  ASSERT_NE(context, nullptr);
  const test_pem::CertPtr root = test_pem::readCertificate(pki().root.certificatePem);
  // The store takes its own reference to the certificate, so root can still release its own at the
  // end of the test.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context), root.get());
  BIO* bio = bio_http_transport_new(session, 1);  // the BIO ends the session
  ASSERT_NE(bio, nullptr);
  int32_t root_depth = -1;
  // Starts at 0 so that the 1 expected after the handshake can only have been written by the
  // verification.
  uint8_t identity_verified = 0;
  tecl_callbacks callbacks{};
  // Holds pointers to the locals above and is passed again to each read and write, so those locals
  // must outlive the whole transfer.
  chssl_verify_ctx verify{&root_depth, "data", "localhost", &identity_verified, 1, &callbacks};
  chssl_state state{};
  ASSERT_EQ(chssl_new(context, bio, &state.ssl, &verify, 0, "data"), 0);
  ASSERT_EQ(chssl_handshake(&verify, &state, 0, bio, &error), 1) << err_text(error) << " " << tls_server.lastError();
  EXPECT_EQ(identity_verified, 1);

  // The echo server sends back what it reads: 20 MB go up and the same 20 MB come down, in pieces of
  // 1 MB so that neither side's buffers fill while the other waits.
  std::mt19937 generator(11);
  std::string piece(1 << 20, '\0');
  std::string back(1 << 20, '\0');
  size_t moved = 0;
  bool identical = true;
  for (int round = 0; round < 20 && identical; ++round) {
    // Fresh bytes in each round mean that a repeated or stale piece coming back would fail the
    // comparison.
    for (auto& c : piece) c = static_cast<char>(generator());
    size_t written = 0;
    while (written < piece.size()) {
      // A call may take fewer bytes than offered. If it takes 16384, the next one starts at that
      // offset and offers the remaining 1032192.
      const int32_t n = chssl_write(&verify, &state, piece.data() + written,
                                    static_cast<int32_t>(piece.size() - written), bio, &error, 0);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else {
        // Would-block is the one accepted reason for no progress; the loop then waits for the
        // transport and repeats the call with the same remainder.
        ASSERT_EQ(error, err_make_code(ERR_WSAEWOULDBLOCK, ERR_KIND_SOCKET)) << err_text(error);
        ASSERT_EQ(bio_transport_wait_writable(bio, 20000), 0);
      }
    }
    size_t got = 0;
    // Each read asks for no more than what is left, so back is overwritten exactly once per round
    // before it is compared.
    while (got < back.size()) {
      const int32_t n = chssl_read(&verify, &state, &back[got], static_cast<int32_t>(back.size() - got), bio, &error, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else {
        ASSERT_EQ(error, err_make_code(ERR_WSAEWOULDBLOCK, ERR_KIND_SOCKET)) << err_text(error);
        ASSERT_EQ(bio_transport_wait_readable(bio, 20000), 0);
      }
    }
    identical = back == piece;
    moved += got;
  }
  EXPECT_TRUE(identical);
  // 20 rounds of 1048576 bytes make 20971520, which is 20 << 20.
  EXPECT_EQ(moved, static_cast<size_t>(20) << 20);
  if (through_proxy) {
    // A count of one shows that the whole session stayed on a single kept connection to the proxy.
    EXPECT_EQ(proxy.client_connections(), 1);
  }
  SSL_free(state.ssl);
  BIO_free(bio);
  SSL_CTX_free(context);
}

INSTANTIATE_TEST_SUITE_P(Paths, TlsOverTunnel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // The returned text becomes the suffix of the test name, where gtest
                           // accepts no spaces or dashes.
                           return info.param ? std::string("ThroughProxy") : std::string("Direct");
                         });

}  // namespace
