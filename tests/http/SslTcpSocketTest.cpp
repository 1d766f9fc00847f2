/*
 * Upgrades loopback connections to TLS and checks which certificates and host names are accepted,
 * what error text and log line a refusal gives, and how reads, writes and cancels behave
 * afterwards. The fixture holds a certificate issued by the process's test root; its upgrade
 * helper connects, runs the handshake and turns a TLS failure into text, so an empty string means
 * success. Tests then go on with the stream, or with the device under it, which the upgrade has
 * replaced by the TLS socket. Lower time bounds show that a call really waited, upper ones that
 * nothing held it up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "http/NetworkErrors.h"
#include "http/SslTcpSocket.h"
#include "http/TcpIostream.h"
#include "http/Url.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/ProcessTestRoot.h"
#include "tests/support/TestCertificate.h"

using namespace std::chrono_literals;
using rest::net::ssl_network_error;
using rest::net::tcp_iostream;

namespace {

// Upper bound for what must not block: generous enough for a slow machine, yet it still tells a
// prompt end from a hang.
constexpr auto atOnce = 2s;

// Repeats every line it receives.
void echoLines(LoopbackConnection& connection) {
  // An empty result or a failed send ends the loop, and with it the handler.
  for (;;) {
    const std::string line = connection.readUntil("\n");
    if (line.empty() || !connection.send(line)) return;
  }
}

// The process's test root (the trust store is read once per process), and a server certificate it
// issued for "localhost" and "*.example.test".
class TlsSocket : public ::testing::Test {
 protected:

  static ServerTls tlsOf(const TestCertificate& certificate) { return {certificate.certificatePem, certificate.keyPem, ""}; }

  // Connects a stream to the server and upgrades it for host; the error text of a failure, else "".
  static std::string upgrade(tcp_iostream& stream, const LoopbackServer& server, const std::string& host) {
    stream.connect(rest::url::fromString("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
    try {
      stream.upgradeToTls(host);
    } catch (const ssl_network_error& e) {
      return e.what();
    }
    return "";
  }

  static std::string echo(tcp_iostream& stream, const std::string& text) {
    // The flush is needed because short writes collect in the stream's buffer; without it getline
    // would wait for the answer to a line that was never sent.
    stream << text << "\n" << std::flush;
    std::string line;
    std::getline(stream, line);
    return line;
  }

  // Must stay declared before server_, whose initializer signs with it: members are initialized in
  // the order of declaration.
  const TestCertificate& ca_ = processTestRoot();
  TestCertificate server_ = makeTestCertificate("loopback server", &ca_, "DNS:localhost,DNS:*.example.test");
};

TEST_F(TlsSocket, TrustedCertificateWithTheRightNameIsAccepted) {
  LineCapture capture;
  logger::get_logger("SSLhelper")->set_level(logger::debug);
  LoopbackServer server(echoLines, tlsOf(server_));
  // Host names compare without regard to case, and a trailing dot does not count. The last two
  // match through "*.example.test".
  for (const char* host : {"localhost", "LOCALHOST", "files.example.test", "Files.Example.Test."}) {
    tcp_iostream stream;
    ASSERT_EQ(upgrade(stream, server, host), "") << host;
    EXPECT_EQ(echo(stream, std::string("hello ") + host), std::string("hello ") + host);
    // A TLS connection is dropped after each response, also one the server would keep.
    stream.releaseAfterResponse(false);
    EXPECT_TRUE(stream.eof());
  }
  // Depth 0 is the server's own certificate, depth 1 the root that issued it. The root is its own
  // issuer, so its line gives the one name for both.
  EXPECT_TRUE(capture.hasLineContaining("Verifying cert for 'localhost' at depth: 0, Subject: '/CN=loopback server', "
                                        "Issuer: '/CN=Tessarin Test CA', Fingerprint: '"));
  EXPECT_TRUE(capture.hasLineContaining("Verifying cert for 'localhost' at depth: 1, Subject and Issuer: "
                                        "'/CN=Tessarin Test CA'"));
  server.stop();
  // Index 0 is the connection of the loop's first host.
  EXPECT_EQ(server.received(0), "hello localhost\n");
}

TEST_F(TlsSocket, UntrustedCertificateIsRefused) {
  // Both certificates carry the right name, so only the missing chain to the trusted root can
  // refuse them.
  const TestCertificate selfSigned = makeTestCertificate("localhost", nullptr, "DNS:localhost");
  const TestCertificate otherCa = makeTestCertificate("Other CA", nullptr, "", true);
  const TestCertificate fromOtherCa = makeTestCertificate("localhost", &otherCa, "DNS:localhost");
  for (const TestCertificate* certificate : {&selfSigned, &fromOtherCa}) {
    LoopbackServer server(echoLines, tlsOf(*certificate));
    tcp_iostream stream;
    const std::string error = upgrade(stream, server, "localhost");
    // rfind with position 0 matches at the start only, so this is a prefix test.
    EXPECT_EQ(error.rfind("SSL error: Failed to connect: error:00000001:", 0), 0u) << error;
    EXPECT_NE(error.find("(1) | "), std::string::npos) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    // The failed TLS socket stays the device; it cannot be used.
    char byte;
    ASSERT_NE(stream.device(), nullptr);
    EXPECT_EQ(stream.device()->read(&byte, 1), -1);
    EXPECT_EQ(stream.device()->write("x", 1), -1);
  }
}

// The error keeps its designed text; the warning line names the library's reason, so that support can
// tell an expired certificate from an intercepting proxy's.
TEST_F(TlsSocket, RefusalLogLineNamesTheReason) {
  // Issued by the trusted root and for the right name: the validity period, set by the last
  // argument, is the only thing wrong with it.
  const TestCertificate expired = makeTestCertificate("localhost", &ca_, "DNS:localhost", false, -1);
  const TestCertificate selfSigned = makeTestCertificate("localhost", nullptr, "DNS:localhost");
  const TestCertificate otherCa = makeTestCertificate("Other CA", nullptr, "", true);
  const TestCertificate fromOtherCa = makeTestCertificate("localhost", &otherCa, "DNS:localhost");
  struct Case {
    const TestCertificate* certificate;
    const char* host;
    const char* reason;
  };
  // The numbers in brackets are OpenSSL's verification result codes. Each case breaks one rule;
  // the last uses the good certificate with a host it does not name.
  const Case cases[] = {
      {&expired, "localhost", "certificate has expired (10)"},
      {&selfSigned, "localhost", "self-signed certificate (18)"},
      {&fromOtherCa, "localhost", "unable to get local issuer certificate (20)"},
      {&server_, "other.example", "hostname mismatch (62)"},
  };
  logger::get_logger("ssl_tcp_socket")->set_level(logger::info);
  for (const Case& c : cases) {
    // A new capture for each case, so a warning logged for an earlier one cannot satisfy the
    // check.
    LineCapture capture;
    LoopbackServer server(echoLines, tlsOf(*c.certificate));
    tcp_iostream stream;
    const std::string error = upgrade(stream, server, c.host);
    EXPECT_EQ(error.rfind("SSL error: Failed to connect: error:00000001:", 0), 0u) << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_TRUE(capture.hasLineEndingWith("-WARN] TLS handshake with '" + std::string(c.host) + "' failed: " + c.reason))
        << c.reason;
  }
}

TEST_F(TlsSocket, WrongHostNameIsRefused) {
  LoopbackServer server(echoLines, tlsOf(server_));
  // The address is refused although the connection goes to it, as the certificate names no IP. The
  // wildcard stands for exactly one label: "example.test" has none before the suffix and
  // "b.a.example.test" has two. "localhost.example" only begins like a valid name.
  for (const char* host : {"127.0.0.1", "example.test", "b.a.example.test", "localhost.example"}) {
    tcp_iostream stream;
    const std::string error = upgrade(stream, server, host);
    EXPECT_EQ(error.rfind("SSL error: Failed to connect: ", 0), 0u) << host << ": " << error;
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
  }
}

TEST_F(TlsSocket, StalledHandshakeBlocksNoOtherAndEndsOnCancel) {
  // Has no certificate and never answers, so the client's handshake stays waiting for the server's
  // first bytes.
  LoopbackServer silent([](LoopbackConnection& c) { c.waitForStop(); });
  LoopbackServer good(echoLines, tlsOf(server_));
  tcp_iostream stalled;
  auto stalledUpgrade = std::async(std::launch::async, [&] { return upgrade(stalled, silent, "localhost"); });
  ASSERT_TRUE(silent.waitForConnections(1));
  // Still unfinished after 100 ms: the first handshake is known to be blocked before the second
  // one starts.
  ASSERT_EQ(stalledUpgrade.wait_for(100ms), std::future_status::timeout);

  // Another handshake of the process goes ahead meanwhile.
  tcp_iostream other;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(upgrade(other, good, "localhost"), "");
  EXPECT_EQ(echo(other, "still served"), "still served");
  EXPECT_LT(std::chrono::steady_clock::now() - start, atOnce);

  stalled.cancel();
  ASSERT_EQ(stalledUpgrade.wait_for(atOnce), std::future_status::ready);
  const std::string error = stalledUpgrade.get();
  // The text says "for reading", which sets a handshake ended while waiting for the peer apart
  // from a refused certificate.
  EXPECT_EQ(error.rfind("SSL error: Failed to connect for reading: ", 0), 0u) << error;
  EXPECT_NE(error.find("(2) | "), std::string::npos) << error;
}

TEST_F(TlsSocket, IdleReadTimesOutAndCancelWakesABlockedRead) {
  // Completes the handshake, then sends nothing, so a read can end only by a timeout or a cancel.
  LoopbackServer server([](LoopbackConnection& c) { c.waitForStop(); }, tlsOf(server_));
  tcp_iostream stream;
  ASSERT_EQ(upgrade(stream, server, "localhost"), "");
  auto device = stream.device();
  char buffer[16];

  device->setReadTimeout(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device->read(buffer, sizeof buffer), -1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // Replaces the 50 ms limit. With that still set, the next read could end by itself at about the
  // moment of the cancel, and the test could not tell the two apart.
  device->setTimeout(10);
  auto reading = std::async(std::launch::async, [&] { return device->read(buffer, sizeof buffer); });
  // Gives the other thread time to block inside the read.
  std::this_thread::sleep_for(50ms);
  start = std::chrono::steady_clock::now();
  stream.cancel();
  ASSERT_EQ(reading.wait_for(atOnce), std::future_status::ready);
  EXPECT_EQ(reading.get(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, atOnce);
  // A cancel lasts: later reads and writes on this device fail too.
  EXPECT_EQ(device->read(buffer, sizeof buffer), -1);
  EXPECT_EQ(device->write("x", 1), -1);
}

TEST_F(TlsSocket, ClosedPeerGivesMinusOneAndNoSigpipe) {
  LoopbackServer closing([](LoopbackConnection& c) { c.send("bye"); }, tlsOf(server_));
  {
    tcp_iostream stream;
    ASSERT_EQ(upgrade(stream, closing, "localhost"), "");
    char buffer[16];
    auto device = stream.device();
    EXPECT_EQ(device->read(buffer, sizeof buffer), 3);
    // The end of the connection is reported as -1 like an error, not as 0.
    EXPECT_EQ(device->read(buffer, sizeof buffer), -1);
  }
  LoopbackServer resetting([](LoopbackConnection& c) { c.reset(); }, tlsOf(server_));
  tcp_iostream stream;
  ASSERT_EQ(upgrade(stream, resetting, "localhost"), "");
  ASSERT_TRUE(resetting.waitForConnections(1));
  resetting.stop();
  const std::string chunk(65536, 'x');
  std::int64_t result = 0;
  // A write may still succeed after the peer has gone, because the system takes the bytes before
  // it learns of the reset; so up to 100 chunks are tried until one fails. A SIGPIPE left at its
  // default action would end the whole test process here.
  for (int i = 0; i < 100 && result >= 0; ++i) result = stream.device()->write(chunk.data(), chunk.size());
  EXPECT_EQ(result, -1);
}

TEST_F(TlsSocket, LargeWritesArriveWhole) {
  // A TLS record carries at most 16384 bytes, so this body needs at least 13 of them.
  const std::string body(200000, 'q');
  LoopbackServer server(
      [&](LoopbackConnection& c) {
        // Answers only if all bytes arrived unchanged; otherwise the client's line stays empty and
        // the comparison below fails.
        if (c.readBytes(body.size()) == body) c.send("done\n");
      },
      tlsOf(server_));
  tcp_iostream stream;
  ASSERT_EQ(upgrade(stream, server, "localhost"), "");
  stream.write(body.data(), static_cast<std::streamsize>(body.size()));
  stream.flush();
  std::string line;
  std::getline(stream, line);
  EXPECT_EQ(line, "done");
}

TEST_F(TlsSocket, AddTrustedCaRefusesUnreadablePem) {
  LoopbackServer server(echoLines, tlsOf(server_));
  tcp_iostream stream;
  ASSERT_EQ(upgrade(stream, server, "localhost"), "");
  // The cast succeeds only because the upgrade has put a TLS socket in place of the plain one.
  auto tls = std::dynamic_pointer_cast<rest::net::ssl_tcp_socket>(stream.device());
  ASSERT_TRUE(tls);
  // Outside the try: a readable PEM has to be taken without an exception.
  tls->addTrustedCa(ca_.certificatePem);
  try {
    tls->addTrustedCa("not a certificate");
    FAIL() << "no exception";
  } catch (const ssl_network_error& e) {
    EXPECT_STREQ(e.what(), "SSL error: Failed to load trusted CA from a string: not a certificate");
  }
}

}  // namespace
