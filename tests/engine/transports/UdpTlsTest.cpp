// TLS over the "udp" transport: the transport's methods connect through real loopback sockets to the
// far side, which bridges the connection to the local TLS test server; the engine's TLS client runs its
// handshake over the udp_transport BIO and 100 MB go each way through the echo, byte-identical.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstring>

#include "engine/api/tecl_session_stats.h"
#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/net_host_list.h"
#include "engine/platform/sys_thread.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/chssl.h"
#include "engine/transports/udp_transport.h"
#include "tests/engine/support/TlsTestPki.h"
#include "tests/engine/support/TlsTestServer.h"
#include "tests/engine/transports/UdpRealFarSide.h"

namespace {

// Byte i of the stream sent in the test.
uint8_t stream_byte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// Writing and reading share one loop on one thread, so the echo is drained while the rest of the
// stream is still going out. Nothing sent is kept for the comparison: stream_byte gives the
// expected value from the position alone.
TEST(UdpTls, HandshakeAndHundredMegabytesEachWay) {
  sys_thread_register();
  net_host_list_init();
  net_load_host_list(nullptr, 1);
  const TlsTestPki pki = TlsTestPki::make();
  TlsTestServer::Options options;
  options.tlsVersion = TLS1_3_VERSION;
  options.chain = {pki.server};
  TlsTestServer server(options);
  udp_test::RealFarSide far(false, server.port());

  void* handle = nullptr;
  BIO* bio = udp_test::connect_udp_transport(far, &handle);
  ASSERT_NE(bio, nullptr);

  int32_t error = 0;
  SSL_CTX* context = chssl_ctx_new(&error);
  ASSERT_NE(context, nullptr);
  // The memory BIO reads the PEM text where it lies, so pki must outlive the parsing. The store
  // takes its own reference to the certificate, which is why the test can release its one straight
  // after adding it.
  BIO* in = BIO_new_mem_buf(pki.root.certificatePem.data(), static_cast<int>(pki.root.certificatePem.size()));
  X509* root = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context), root);
  X509_free(root);
  int32_t root_depth = -1;
  // Starts at a value other than the expected 1, so the check after the handshake shows that the
  // verification really wrote it.
  uint8_t identity = 0xFF;
  chssl_verify_ctx verify{&root_depth, "data", "localhost", &identity, 1, nullptr};
  chssl_state state{};
  ASSERT_EQ(chssl_new(context, bio, &state.ssl, &verify, 0, "data"), 0);
  ASSERT_EQ(chssl_handshake(&verify, &state, 0, bio, &error), 1) << err_text(error);
  EXPECT_EQ(identity, 1);
  EXPECT_TRUE(server.waitForHandshakes(1));

  const char* mb = getenv("UDP_TLS_TEST_MB");
  // The variable counts millions of bytes; unset, the total is 100,000,000. Text without leading
  // digits gives 0, and then the loop does not run at all.
  const uint64_t kTotal = (mb ? strtoull(mb, nullptr, 10) : 100) * 1000 * 1000;
  std::vector<uint8_t> chunk(16384);
  std::vector<uint8_t> buffer(65536);
  uint64_t written = 0;
  uint64_t read = 0;
  bool identical = true;
  // Ends on bytes read, not written: the last bytes count only once they have come back.
  while (read < kTotal) {
    bool progress = false;
    if (written < kTotal) {
      // The last chunk is cut to what remains. If each write takes its whole chunk, 100,000,000
      // bytes make 6103 full chunks and one of 8448 bytes.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kTotal - written));
      // Filled from the count accepted so far, so after a write that would block the same bytes
      // are offered again from the same buffer, as OpenSSL expects of a repeated write.
      for (size_t i = 0; i < n; ++i) chunk[i] = stream_byte(written + i);
      const int32_t w = chssl_write(&verify, &state, chunk.data(), static_cast<int32_t>(n), bio, &error, 0);
      if (w > 0) {
        written += static_cast<uint64_t>(w);
        progress = true;
      } else if (err_number(error) != ERR_WSAEWOULDBLOCK) {
        FAIL() << "write " << err_text(error);
      }
    }
    // Zero fails just like a real error, because the stream must not end before all bytes are
    // back; only "would block" lets the loop go on.
    const int32_t r = chssl_read(&verify, &state, buffer.data(), static_cast<int32_t>(buffer.size()), bio, &error, 0);
    if (r > 0) {
      for (int32_t i = 0; i < r; ++i) identical = identical && buffer[static_cast<size_t>(i)] == stream_byte(read + static_cast<uint64_t>(i));
      read += static_cast<uint64_t>(r);
      progress = true;
    } else if (r == 0 || err_number(error) != ERR_WSAEWOULDBLOCK) {
      FAIL() << "read " << r << " " << err_text(error);
    }
    // Waits only when neither direction moved, which keeps the loop from spinning.
    if (!progress) bio_transport_wait_readable(bio, 5);
  }
  EXPECT_EQ(written, kTotal);
  EXPECT_EQ(read, kTotal);
  EXPECT_TRUE(identical);
  tecl_transport_stats stats{};
  ASSERT_EQ(udp_get_stats(handle, &stats), 1);
  // The transport carries TLS records, whose headers and tags come on top of the payload, so its
  // counters are compared with "at least".
  EXPECT_GE(stats.bytes_sent, kTotal);
  EXPECT_GE(stats.bytes_read, kTotal);
  // Users go before what they use: the SSL before the BIO, the BIO before the transport's handle.
  SSL_free(state.ssl);
  BIO_free(bio);
  udp_term(handle);
  SSL_CTX_free(context);
}

// Both vectors grow by one entry per report, so equal indexes belong to the same report.
struct Reports {
  std::vector<int32_t> codes;
  std::vector<std::string> args;
};

// Formats the variable arguments at once, as they are valid only during the call; text beyond 255
// characters is cut.
int record_report(void* user, int32_t code, int32_t, const char*, const char*, const char* format, ...) {
  auto* r = static_cast<Reports*>(user);
  r->codes.push_back(code);
  va_list a;
  va_start(a, format);
  char text[256];
  vsnprintf(text, sizeof text, format, a);
  va_end(a);
  r->args.emplace_back(text);
  return 0;
}

// Slots called before connect report 41507 and fail.
TEST(UdpTransport, SlotsBeforeConnectFail) {
  sys_thread_register();
  Reports reports;
  tecl_callbacks callbacks{};
  callbacks.event_reporter.user_data = &reports;
  callbacks.event_reporter.function = record_report;
  EXPECT_EQ(udp_create("h", 1, nullptr, 1, nullptr, nullptr, &callbacks), nullptr);
  ASSERT_EQ(reports.codes.back(), 41508);
  udp_server_entry entry{"127.0.0.1", 9, 1, 0, 0, 0};
  void* handle = udp_create("127.0.0.1", 9, &entry, 1, nullptr, nullptr, &callbacks);
  ASSERT_NE(handle, nullptr);
  // The handle exists but was never connected. Each slot has its own failure value: null here, -1
  // for the pending count, 0 for the wait.
  EXPECT_EQ(udp_get_bio(handle), nullptr);
  EXPECT_EQ(reports.codes.back(), 41507);
  EXPECT_EQ(reports.args.back(), "api='udp_get_bio'");
  EXPECT_EQ(udp_get_incoming_pending(handle), -1);
  EXPECT_EQ(udp_wait_for_events(handle), 0);
  EXPECT_STREQ(udp_transport_methods()->name, "udp");
  udp_term(handle);
}

}  // namespace
