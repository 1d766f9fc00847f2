// TLS over the engine's TCP transport BIO against the local TLS test server: handshakes, the offered
// suites of each encryption mode, the refusals of the verify callback, deadlines, ends of file, a new
// handshake on the same socket, and reads that must write first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/log_store.h"
#include "engine/platform/sock_options.h"
#include "engine/transports/bio_transport.h"
#include "engine/transports/chssl.h"
#include "tests/engine/support/EngineThreads.h"
#include "tests/engine/support/TcpTransportLink.h"
#include "tests/engine/support/TlsTestPki.h"
#include "tests/engine/support/TlsTestServer.h"
#include "tests/support/PemObjects.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the chssl layer end to end: a Client joins a TCP transport BIO, an SSL context and the
// verify cells, then start() makes the SSL handle, handshake() runs it and exchange() moves data.
// A Sink takes the layer's event reports and log lines through the callbacks, so tests can hold
// them against the returned error. The clock, the waits and the socket sends can be replaced
// through global setters, which a test must put back before real traffic goes on. A server is made
// before its client, because the client connects in its constructor.
struct Report {
  int32_t code;
  std::string format;
  std::vector<std::string> values;
};

// What the TLS layer reported and logged.
struct Sink {
  std::vector<Report> reports;
  std::vector<std::string> lines;
  tecl_callbacks callbacks{};

  // The callbacks carry this object's address, so a Sink must stay where it was built: a copy
  // would go on filling the original.
  Sink() {
    callbacks.event_reporter = {report, this};
    callbacks.log = {log, this};
  }
  static int report(void* user, int32_t code, int32_t, const char*, const char*, const char* format, ...) {
    Report r{code, format, {}};
    va_list args;
    va_start(args, format);
    // The number of %s in the format decides how many arguments are taken, two for "%s: %s". This
    // holds only for formats whose conversions are all %s, because any other argument would be
    // read as a string pointer.
    for (const char* p = std::strstr(format, "%s"); p; p = std::strstr(p + 2, "%s"))
      r.values.emplace_back(va_arg(args, const char*));
    va_end(args);
    static_cast<Sink*>(user)->reports.push_back(r);
    return 0;
  }
  static int log(void* user, const char* format, ...) {
    char line[4096];
    va_list args;
    va_start(args, format);
    // A message longer than the buffer is cut to 4095 characters, so an assertion on the far end
    // of a very long line would fail.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    static_cast<Sink*>(user)->lines.emplace_back(line);
    return 0;
  }
  std::vector<int32_t> codes() const {
    std::vector<int32_t> out;
    for (const auto& r : reports) out.push_back(r.code);
    return out;
  }
  // Looks for a part of a line, so a caller may leave out the final line feed or include it to
  // assert it.
  bool logged(const std::string& text) const {
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

// An empty part at the end is dropped, as getline finds nothing after the last separator: "a:b:"
// gives two parts, while "a::b" gives three.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// The client side of one connection: the engine's TCP transport connected to the server and its
// transport BIO, a TLS context that trusts one root, and the connection's TLS cells.
struct Client {
  // Declared first, so it is built before the link and the TLS objects and destroyed after them.
  engine_test::Registered self;
  Sink sink;
  std::unique_ptr<TcpTransportLink> link;
  // -1 means that no chain is being verified; the tests expect it to be back at -1 after a
  // handshake, successful or refused.
  int32_t root_depth = -1;
  // Starts at a value that is neither 0 nor 1, so a test can tell "not judged" from a verdict.
  uint8_t identity_verified = 0xFF;
  chssl_verify_ctx verify{};
  chssl_state state{};
  SSL_CTX* context = nullptr;
  BIO* bio = nullptr;

  Client(int port, const TlsTestCertificate& trusted, const char* server = "localhost", uint8_t verify_host = 1) {
    // Preset to a failure, so the 0 expected below proves that chssl_ctx_new wrote it.
    int32_t error = -1;
    context = chssl_ctx_new(&error);
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(error, 0);
    const test_pem::CertPtr root = test_pem::readCertificate(trusted.certificatePem);
    // The store takes its own reference, so root may be released when the constructor ends.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), root.get());

    // The link receives the address of the sink's callbacks; sink is declared before link and
    // therefore outlives it.
    link = std::make_unique<TcpTransportLink>(port, &sink.callbacks);
    EXPECT_TRUE(link->connected());
    bio = link->bio();

    // The context stores the server pointer and not a copy of the text, so the string passed in
    // has to outlive the Client. The cells and callbacks are members for the same reason.
    verify = {&root_depth, "control", server, &identity_verified, verify_host, &sink.callbacks};
    state.trace = 1;
  }
  ~Client() {
    // The SSL handle goes first, while the transport beneath it still exists, and the context
    // last. SSL_free accepts null, so a Client that was never started, or whose start() failed, is
    // destroyed the same way.
    SSL_free(state.ssl);
    link.reset();
    SSL_CTX_free(context);
  }
  int32_t start(int32_t mode) { return chssl_new(context, bio, &state.ssl, &verify, mode, "control"); }
  // A deadline of 0 means none; other values are absolute times in microseconds on the clock of
  // the TLS layer.
  int32_t handshake(int32_t* error, int64_t deadline = 0) {
    return chssl_handshake(&verify, &state, deadline, bio, error);
  }
  // Writes all of text and reads as many bytes back, waiting for the transport on would block.
  std::string exchange(const std::string& text) {
    int32_t error = 0;
    // The write is expected to take the whole text in one call; a short count fails the test here.
    EXPECT_EQ(chssl_write(&verify, &state, text.data(), static_cast<int32_t>(text.size()), bio, &error, 0),
              static_cast<int32_t>(text.size()));
    std::string got;
    char buffer[256];
    while (got.size() < text.size()) {
      // The echo may arrive in pieces or not be there yet. Positive counts are collected, -1 with
      // would block leads to a wait, and 0 or another error ends the loop with a failure, so a
      // closed connection cannot keep it spinning.
      const int32_t n = chssl_read(&verify, &state, buffer, sizeof buffer, bio, &error, 0);
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
      } else if (n < 0 && error == err_make_code(ERR_WSAEWOULDBLOCK, ERR_KIND_SOCKET)) {
        EXPECT_EQ(bio_transport_wait_readable(bio, 20000), 0);
      } else {
        ADD_FAILURE() << "read " << n << " error " << err_text(error);
        break;
      }
    }
    return got;
  }
};

TlsTestServer::Options serverOptions(const TlsTestPki& pki, int version,
                                     TlsTestServer::Behaviour behaviour = TlsTestServer::Behaviour::echo) {
  TlsTestServer::Options options;
  options.tlsVersion = version;
  options.behaviour = behaviour;
  // Only the server's own certificate is sent; the client finds the root in its own store.
  options.chain = {pki.server};
  return options;
}

const TlsTestPki& pki() {
  // Made at the first call and then shared, so the root a client trusts is the one that signed the
  // server certificate of any other test in this run.
  static const TlsTestPki shared = TlsTestPki::make();
  return shared;
}

// Builds the combined code the TLS layer returns for transport errors. socket_code(0) is the
// special case of an end of file: the kind is socket, but there is no error number.
int32_t socket_code(int32_t number) { return err_make_code(number, ERR_KIND_SOCKET); }

class TlsVersions : public ::testing::TestWithParam<int> {};

TEST_P(TlsVersions, HandshakeVerifiesTheChainAndTheHostAndCarriesData) {
  TlsTestServer server(serverOptions(pki(), GetParam()));
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1) << server.lastError();
  EXPECT_EQ(client.state.established, 1);
  EXPECT_EQ(client.state.handshake_started, 1);
  EXPECT_EQ(client.identity_verified, 1);
  EXPECT_EQ(client.root_depth, -1) << "reset after the chain";
  EXPECT_TRUE(client.sink.reports.empty());
  // The echo proves that the keys work in both directions, which the handshake result alone would
  // not show.
  EXPECT_EQ(client.exchange("ping over TLS"), "ping over TLS");

  EXPECT_TRUE(client.sink.logged("Initiating the control channel SSL handshake\n"));
  EXPECT_TRUE(client.sink.logged("Ignore certificate with the same Subject and Issuer at depth 1."));
  EXPECT_TRUE(client.sink.logged("Accepting certificate at non-zero depth."));
  EXPECT_TRUE(client.sink.logged("Server identity has been verified and accepted."));
  EXPECT_TRUE(client.sink.logged("The control channel SSL handshake completes successfiully\n"));
  const std::regex root_line(
      "Got certificate for 'localhost' at depth 1 with default result 'ok'\\. Subject and Issuer: "
      "'/CN=Engine Test Root CA', Fingerprint: '[0-9a-f]{64}'");
  const std::regex server_line(
      "Got certificate for 'localhost' at depth 0 with default result 'ok'\\. Subject: '/CN=localhost', "
      "Issuer: '/CN=Engine Test Root CA', Fingerprint: '[0-9a-f]{64}'");
  int matched = 0;
  // regex_match must cover the whole line and counts as 0 or 1, so one line for the root and one
  // for the server certificate add up to 2.
  for (const auto& line : client.sink.lines)
    matched += std::regex_match(line, root_line) + std::regex_match(line, server_line);
  EXPECT_EQ(matched, 2);
  // In TLS 1.3 the client is done once it has sent its last handshake message, possibly before the
  // server has processed it. The server's record of the session is read only after this wait.
  ASSERT_TRUE(server.waitForHandshakes(1));
  EXPECT_THAT(server.negotiated(), HasSubstr(GetParam() == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2"));
}

TEST_P(TlsVersions, ANewHandleOnTheSameSocketHandshakesAgainAfterThePeerEndsTls) {
  TlsTestServer server(serverOptions(pki(), GetParam(), TlsTestServer::Behaviour::restartTls));
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1) << server.lastError();
  EXPECT_EQ(client.exchange("first"), "first");

  // The server's close_notify: the end of this TLS session.
  char buffer[16];
  int32_t n;
  // Would block can come up more than once: the socket also turns readable for records without
  // application data, such as TLS 1.3 session tickets, and for a record that has not arrived
  // whole.
  while ((n = chssl_read(&client.verify, &client.state, buffer, sizeof buffer, client.bio, &error, 0)) < 0 &&
         error == socket_code(ERR_WSAEWOULDBLOCK))
    ASSERT_EQ(bio_transport_wait_readable(client.bio, 20000), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(error, socket_code(0));
  EXPECT_TRUE(client.sink.logged("The control channel SSL_read detected SSL end of file\n"));

  // Replaces the handle but keeps the BIO, and with it the TCP connection. The cleared established
  // flag checked next shows that the second handshake starts afresh.
  ASSERT_EQ(chssl_renew(client.context, client.bio, &client.state, &client.verify, 0, "control"), 0);
  EXPECT_EQ(client.state.established, 0);
  ASSERT_EQ(client.handshake(&error), 1) << server.lastError();
  EXPECT_EQ(client.exchange("second"), "second");
  EXPECT_TRUE(server.waitForHandshakes(2));
  EXPECT_TRUE(client.sink.reports.empty());
}

INSTANTIATE_TEST_SUITE_P(Pinned, TlsVersions, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == TLS1_3_VERSION ? std::string("Tls13") : std::string("Tls12");
                         });

TEST(TlsSuites, ModeZeroOffersTheTwelveSuitesInOrderAndNeedsTls12) {
  TlsTestServer server(serverOptions(pki(), TLS1_2_VERSION));
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(0), 0);
  EXPECT_EQ(SSL_get_min_proto_version(client.state.ssl), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(client.context), TLS1_2_VERSION);
  // In mode 0 the handle keeps the context's security level; the null modes below are the ones
  // that lower it.
  EXPECT_EQ(SSL_get_security_level(client.state.ssl), SSL_CTX_get_security_level(client.context));
  EXPECT_GT(SSL_get_security_level(client.state.ssl), 0) << "the library's default level";
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1) << server.lastError();

  // TLS 1.3 suites (the library's) and the renegotiation signal (TLS_EMPTY_RENEGOTIATION_INFO_SCSV)
  // aside, exactly the designed list.
  std::vector<std::string> tls12;
  // Both groups to be left out start with "TLS_", whereas the library's names for TLS 1.2 suites,
  // such as ECDHE-RSA-AES256-GCM-SHA384, do not, so the prefix is enough to tell them apart.
  for (const auto& name : server.offeredCiphers())
    if (name.rfind("TLS_", 0) != 0) tls12.push_back(name);
  // Compares the order as well as the content, so moving a suite within the list fails here even
  // though the set is unchanged.
  EXPECT_EQ(tls12, split(CHSSL_CIPHER_LIST, ':'));
  EXPECT_EQ(tls12.size(), 12u);
  ASSERT_TRUE(server.waitForHandshakes(1));
  EXPECT_EQ(server.negotiated(), "TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384");
}

class NullModes : public ::testing::TestWithParam<int32_t> {};

TEST_P(NullModes, OfferOnlyNullSuitesAtLevelZeroOnTheHandleAlone) {
  TlsTestServer::Options options = serverOptions(pki(), TLS1_2_VERSION);
  // The library leaves suites without encryption out of its default list, so the server has to ask
  // for them too or the two sides would share none.
  options.cipherList = "NULL";
  options.nullCiphers = true;
  TlsTestServer server(options);
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(GetParam()), 0);
  // Level 0 is needed because the library refuses suites without encryption at any higher level.
  EXPECT_EQ(SSL_get_security_level(client.state.ssl), 0);
  // The cipher list governs TLS 1.2 and below only; with TLS 1.3 allowed, the handle would offer
  // encrypting suites as well.
  EXPECT_EQ(SSL_get_max_proto_version(client.state.ssl), TLS1_2_VERSION);
  // Handles made later from the same context inherit its level, so lowering it there would weaken
  // mode 0 connections too.
  EXPECT_GT(SSL_CTX_get_security_level(client.context), 0) << "the context keeps its level";
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1) << server.lastError();
  const auto offered = server.offeredCiphers();
  ASSERT_FALSE(offered.empty());
  // The renegotiation signal travels in the suite list without being a suite, so it is the one
  // name allowed to lack NULL.
  for (const auto& name : offered)
    if (name != "TLS_EMPTY_RENEGOTIATION_INFO_SCSV") {
      EXPECT_THAT(name, HasSubstr("NULL"));
    }
  ASSERT_TRUE(server.waitForHandshakes(1));
  EXPECT_THAT(server.negotiated(), HasSubstr("TLSv1.2"));
  EXPECT_THAT(server.negotiated(), HasSubstr("NULL"));
  EXPECT_EQ(client.exchange("null cipher"), "null cipher");
}

INSTANTIATE_TEST_SUITE_P(Modes, NullModes, ::testing::Values(1, 2));

TEST(TlsSuites, NullModesCannotMeetATls13Server) {
  TlsTestServer server(serverOptions(pki(), TLS1_3_VERSION));
  Client client(server.port(), pki().root);
  // Mode 1 stops at TLS 1.2 and this server speaks TLS 1.3, so no common version exists. The
  // handshake ends before any certificate is judged, which is why 41004 comes without a 41015
  // before it.
  ASSERT_EQ(client.start(1), 0);
  int32_t error = 0;
  EXPECT_EQ(client.handshake(&error), 0);
  EXPECT_EQ(err_kind(error), ERR_KIND_TLS);
  EXPECT_THAT(client.sink.codes(), ElementsAre(41004));
}

// --- Refusals of the verify callback ---

struct Refusal {
  // Selects the branch in chainFor and also becomes the test's name, so it may contain only
  // letters, digits and underscores, and has to agree with the strings compared there.
  const char* name;
  // The name the client expects, handed to the verify context and repeated in both reports.
  const char* server;
  const char* reason;  // the err of 41015
};

class Refusals : public ::testing::TestWithParam<Refusal> {
 protected:
  // The chain served and the root trusted for each case.
  void chainFor(const std::string& name, TlsTestServer::Options& options, TlsTestCertificate& trusted) {
    options.tlsVersion = TLS1_2_VERSION;
    // The default for the cases; UntrustedChain is the one that replaces it. A name without a
    // branch would leave the served chain empty.
    trusted = pki().root;
    if (name == "WrongHost") {
      // The chain is in order; the refusal comes from the expected name, files.example.test,
      // against a certificate for localhost.
      options.chain = {pki().server};
    } else if (name == "UntrustedChain") {
      options.chain = {pki().server};
      // A root that signed nothing in the served chain, so the issuer of the server certificate
      // cannot be found.
      trusted = makeTlsTestCertificate({"Some Other Root CA", "", true, false}, nullptr);
    } else if (name == "SelfSignedMiddle") {
      // The middle certificate names itself as its issuer (the root's name) but is signed by the root:
      // the chain verifies, yet a self-signed certificate stands below the chain's deepest one.
      const TlsTestCertificate middle = makeTlsTestCertificate({pki().root.commonName, "", true, false}, &pki().root);
      // Signed by the middle certificate, which gives the chain three levels: leaf at depth 0,
      // middle at 1 and the trusted root at 2.
      const TlsTestCertificate leaf = makeTlsTestCertificate({"localhost", "DNS:localhost", false, true}, &middle);
      // The server's own certificate has to come first, followed by the one that signed it.
      options.chain = {leaf, middle};
    } else if (name == "CommonNameBesideOtherDnsNames") {
      // The common name would match, but a DNS name is present and differs, so the common name
      // must not rescue the connection.
      options.chain = {makeTlsTestCertificate({"localhost", "DNS:files.example.test", false, true}, &pki().root)};
    }
  }
};

TEST_P(Refusals, AreReportedWith41015Then41004AndAFailedHandshake) {
  const Refusal& c = GetParam();
  TlsTestServer::Options options;
  TlsTestCertificate trusted;
  chainFor(c.name, options, trusted);
  TlsTestServer server(options);
  Client client(server.port(), trusted, c.server);
  ASSERT_EQ(client.start(0), 0);
  int32_t error = 0;
  EXPECT_EQ(client.handshake(&error), 0);
  EXPECT_EQ(err_kind(error), ERR_KIND_TLS);
  EXPECT_EQ(client.state.established, 0);
  // The order matters: 41015 comes from inside the verify callback with the reason, and 41004
  // follows when the handshake fails because of it.
  ASSERT_THAT(client.sink.codes(), ElementsAre(41015, 41004));
  EXPECT_EQ(client.sink.reports[0].values, (std::vector<std::string>{c.server, c.reason}));
  EXPECT_EQ(client.sink.reports[1].values[0], c.server);
  EXPECT_THAT(client.sink.reports[1].values[1], HasSubstr("certificate verify failed"));
  EXPECT_EQ(client.root_depth, -1) << "the chain has ended";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    ::testing::Values(Refusal{"WrongHost", "files.example.test", "hostname mismatch"},
                      Refusal{"UntrustedChain", "localhost", "unable to get local issuer certificate"},
                      Refusal{"SelfSignedMiddle", "localhost", "application verification failure"},
                      Refusal{"CommonNameBesideOtherDnsNames", "localhost", "hostname mismatch"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(TlsVerify, ExplicitNoSkipsTheHostCheckWithAWarning) {
  TlsTestServer server(serverOptions(pki(), TLS1_3_VERSION));
  // The expected name does not fit the certificate, so this handshake can succeed only if the host
  // check is skipped. The chain still has to lead to the trusted root.
  Client client(server.port(), pki().root, "files.example.test", chssl_verify_host_setting("no"));
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1) << server.lastError();
  EXPECT_TRUE(client.sink.logged("Server identity validation is disabled, accepting certificate."));
  EXPECT_TRUE(client.sink.logged("Warning: certificatevalidate is \"no\": any certificate issued by the configured "
                                 "CA is accepted for any server name, 'files.example.test' included."));
  EXPECT_EQ(client.identity_verified, 0xFF) << "not judged";
}

TEST(TlsVerify, OnlyAnExplicitNoTurnsTheHostCheckOff) {
  EXPECT_EQ(chssl_verify_host_setting(nullptr), 1);
  // Unknown spellings leave the check on, including "no " with its trailing space: a mistyped
  // setting must not switch it off.
  for (const char* value : {"yes", "", "YES", "off", "false", "no ", "nope"}) EXPECT_EQ(chssl_verify_host_setting(value), 1) << value;
  // Letter case is ignored, but the whole value has to be "no".
  for (const char* value : {"no", "NO", "No"}) EXPECT_EQ(chssl_verify_host_setting(value), 0) << value;
}

TEST(TlsVerify, ACommonNameAloneNamesTheServer) {
  TlsTestServer::Options options = serverOptions(pki(), TLS1_2_VERSION);
  options.chain = {makeTlsTestCertificate({"localhost", "", false, true}, &pki().root)};
  TlsTestServer server(options);
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1) << server.lastError();
  EXPECT_TRUE(client.sink.logged("SSL Server verify, Subject alternative name no match, checking common name."));
  EXPECT_EQ(client.identity_verified, 1);
}

// Found by reading the verify callback: the DNS names of the server's certificate went into the
// transfer log as they were, so a name holding a line feed wrote a log line of the server's choosing.
// Through the log store, as the library installs it, the name stays on its own line, escaped.
TEST(TlsVerify, ACertificateNameWithALineFeedCannotWriteALogLineOfItsOwn) {
  TlsTestServer::Options options = serverOptions(pki(), TLS1_2_VERSION);
  // The common name is the right one, yet the DNS name beside it decides, so the handshake fails
  // after the name has been logged.
  options.chain = {makeTlsTestCertificate(
      {"localhost", "DNS:evil\n2026-01-01 00:00:00.000 (1) Server identity has been verified and accepted.", false,
       true},
      &pki().root)};
  TlsTestServer server(options);
  Client client(server.port(), pki().root);
  struct Lines {
    // The sink keeps the address of its owner, so captured must not be copied or moved once the
    // store knows it.
    log_store_sink sink{this, [](log_store_sink* self, int32_t, const char* line) {
                          static_cast<Lines*>(self->owner)->lines.emplace_back(line);
                        }};
    std::vector<std::string> lines;
  } captured;
  // Declared after captured and therefore freed before it, so the store never outlives the sink it
  // writes to.
  const std::unique_ptr<log_store, void (*)(log_store*)> store(log_store_create(),
                                                               [](log_store* s) { log_store_free(s, 0); });
  ASSERT_NE(store, nullptr);
  log_store_set_sink(store.get(), &captured.sink);
  log_store_attach(store.get(), -1, 1, 0);
  // Changes the callback in place, before start(). The verify context holds a pointer to this
  // structure, so the lines of the handshake go to the store without further wiring.
  client.sink.callbacks.log = {log_store_text_callback, store.get()};
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  EXPECT_EQ(client.handshake(&error), 0) << "the name is not the server's";

  bool checked = false;
  for (const std::string& line : captured.lines) {
    // The first line feed has to be the last character: one entry, one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // rfind with position 0 tests the beginning of the line only, so this fails if the text after
    // the line feed ever starts a line.
    EXPECT_NE(line.rfind("2026-01-01", 0), 0u) << line;
    // The line feed is expected as the two characters backslash and n. The two full stops are
    // right: one ends the name, the other ends the message.
    checked = checked || line.find("SSL Server verify, Checking DNS name evil\\n2026-01-01 00:00:00.000 (1) Server "
                                   "identity has been verified and accepted..\n") != std::string::npos;
  }
  // Without this the loop would also pass if the name had never been logged.
  EXPECT_TRUE(checked);
}

// --- Deadlines, ends of file and stalled peers ---

// A virtual clock and scripted waits for the TLS layer.
struct Waits {
  // In microseconds, and standing still unless a test changes it, so the waits computed from it
  // are exact. It is not 0 because a deadline of 0 means none.
  int64_t now = 1000000000;
  std::vector<int32_t> requested;  // milliseconds of each wait
  std::vector<int32_t> results;    // what each wait returns (then: 0)
  static int64_t clock(void* user) { return static_cast<Waits*>(user)->now; }
  static int32_t wait(void* user, BIO*, int32_t, int32_t ms) {
    auto* self = static_cast<Waits*>(user);
    // Noted before the result is chosen, so the index of this wait is size - 1. A result of 0 lets
    // the caller go on, and 1 says that the time ran out.
    self->requested.push_back(ms);
    const size_t i = self->requested.size() - 1;
    return i < self->results.size() ? self->results[i] : 0;
  }
  void install() {
    const chssl_time_source source{clock, wait, this};
    chssl_set_time_source(&source);
  }
  // Puts the real clock back on every way out of the scope, a failed ASSERT included; otherwise
  // the layer would keep a pointer to a destroyed object.
  ~Waits() { chssl_set_time_source(nullptr); }
};

TEST(TlsDeadline, TheHandshakeWaitsTheTimeLeftThenTimesOut) {
  const struct {
    const char* name;
    int64_t deadline_offset_us;  // from the virtual now; INT64_MIN: no deadline
    // Microseconds are turned into milliseconds and rounded up: 2500000 gives 2500, and 1 gives 1,
    // not a wait of 0 that would return at once. Without a deadline the wait is -1, unlimited.
    int32_t expected_ms;
  } cases[] = {{"passed", -5, CHSSL_LATE_WAIT_MS}, {"ahead", 2500000, 2500}, {"ahead by a fraction", 1, 1},
               {"none", INT64_MIN, -1}};
  TlsTestServer server(serverOptions(pki(), TLS1_2_VERSION, TlsTestServer::Behaviour::silent));
  for (const auto& c : cases) {
    Waits waits;
    // The first wait reports a timeout, so the handshake has to give up after a single one and no
    // real time passes.
    waits.results = {1};
    waits.install();
    Client client(server.port(), pki().root);
    ASSERT_EQ(client.start(0), 0);
    int32_t error = 0;
    // INT64_MIN is only the table's mark for "no deadline"; the layer itself expects 0 for that.
    const int64_t deadline = c.deadline_offset_us == INT64_MIN ? 0 : waits.now + c.deadline_offset_us;
    EXPECT_EQ(client.handshake(&error, deadline), 0) << c.name;
    EXPECT_THAT(waits.requested, ElementsAre(c.expected_ms)) << c.name;
    EXPECT_EQ(error, socket_code(CHSSL_ERR_TIMED_OUT)) << c.name;
    EXPECT_THAT(client.sink.codes(), ElementsAre(41008)) << c.name;
    EXPECT_TRUE(client.sink.logged("The control channel SSL handshake fails: Timed out\n"));
  }
}

TEST(TlsDeadline, APeerThatClosesMidHandshakeIsATransportEndOfFile) {
  TlsTestServer server(serverOptions(pki(), TLS1_3_VERSION, TlsTestServer::Behaviour::dropInHello));
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  EXPECT_EQ(client.handshake(&error, 0), 0);
  // An end of file has no error number. The handshake returns 0 here as it does for other
  // failures, so this code and report 41005 are what tell the cases apart.
  EXPECT_EQ(error, socket_code(0));
  ASSERT_THAT(client.sink.codes(), ElementsAre(41005));
  EXPECT_EQ(client.sink.reports[0].values, std::vector<std::string>{"localhost"});
  EXPECT_TRUE(client.sink.logged("The control channel SSL handshake fails: Transport layer EOF detected\n"));
}

TEST(TlsTraffic, AnEndOfFileWithoutCloseAlertIsTheTransportsEndOfFile) {
  TlsTestServer server(serverOptions(pki(), TLS1_2_VERSION, TlsTestServer::Behaviour::dropAfterHandshake));
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1);
  char buffer[16];
  int32_t n;
  while ((n = chssl_read(&client.verify, &client.state, buffer, sizeof buffer, client.bio, &error, 0)) < 0 &&
         error == socket_code(ERR_WSAEWOULDBLOCK))
    ASSERT_EQ(bio_transport_wait_readable(client.bio, 20000), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(error, socket_code(0));
  // Once the session is established, the peer's end of file is an ordinary result of a read and is
  // not reported, unlike the same event during the handshake.
  EXPECT_TRUE(client.sink.reports.empty());

  // Writing to the closed connection fails with the transport's error (the peer reset it).
  int32_t written = 0;
  // The first writes may succeed, since the kernel accepts the bytes before the peer's reset has
  // come back. Repeating them brings out the error, and the limit of 100 keeps the loop finite.
  for (int i = 0; i < 100 && written >= 0; ++i)
    written = chssl_write(&client.verify, &client.state, "after the end", 13, client.bio, &error, 0);
  EXPECT_LT(written, 0);
  EXPECT_THAT(client.sink.codes(), Contains(41003));
  EXPECT_EQ(err_kind(error), ERR_KIND_SOCKET);
}

// A send that would block for ever: the peer has stopped reading.
long blocked_send(void*, int32_t, const void*, int32_t, int32_t* error) {
  *error = ERR_WSAEWOULDBLOCK;
  return -1;
}

TEST(TlsTraffic, AReadThatMustWriteFirstWaitsAtMostTheStallLimit) {
  // Renegotiation exists in TLS 1.2 but not in 1.3. The server's request makes the client answer
  // with a new hello, so a plain read turns into one that has to send.
  TlsTestServer server(serverOptions(pki(), TLS1_2_VERSION, TlsTestServer::Behaviour::renegotiate));
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1);
  ASSERT_EQ(bio_transport_wait_readable(client.bio, 20000), 0);
  // Give the hello request and the byte behind it time to arrive whole.
  usleep(50000);

  Waits waits;
  waits.results = {1};
  waits.install();
  // Replaces the send side only, and only now: the handshake above needed real sends, and the
  // server's request still has to be read from the socket.
  const bio_tcp_socket_io io{nullptr, blocked_send, nullptr};
  bio_tcp_set_socket_io(&io);
  char buffer[16];
  const int32_t n = chssl_read(&client.verify, &client.state, buffer, sizeof buffer, client.bio, &error, 0);
  // Taken out before the assertions, so that a failing ASSERT cannot leave the blocked send in
  // place for later tests.
  bio_tcp_set_socket_io(nullptr);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, socket_code(CHSSL_ERR_TIMED_OUT));
  EXPECT_THAT(waits.requested, ElementsAre(CHSSL_STALL_LIMIT_MS)) << "no deadline: the stall limit";
  ASSERT_THAT(client.sink.codes(), ElementsAre(41001));
  EXPECT_EQ(client.sink.reports[0].values[0], "control");
}

TEST(TlsTraffic, AReadThatMustWriteFirstGoesOnOnceTheTransportCanSend) {
  TlsTestServer server(serverOptions(pki(), TLS1_2_VERSION, TlsTestServer::Behaviour::renegotiate));
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1);
  ASSERT_EQ(bio_transport_wait_readable(client.bio, 20000), 0);
  usleep(50000);

  // The first send would block; once the (virtual) wait says the transport can send, it can.
  struct Once {
    int calls = 0;
    static long send(void* user, int32_t socket, const void* buffer, int32_t length, int32_t* error) {
      // Only the first call is refused. If the layer did not try again after its wait, the new
      // hello would never leave.
      if (static_cast<Once*>(user)->calls++ == 0) {
        *error = ERR_WSAEWOULDBLOCK;
        return -1;
      }
      *error = 0;
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it the signal
      // would end the test process.
      return static_cast<long>(::send(socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL));
    }
  } once;
  Waits waits;
  waits.now = 5000000;
  // No results are scripted, so the wait returns 0: the transport can send again.
  waits.install();
  const bio_tcp_socket_io io{nullptr, Once::send, &once};
  bio_tcp_set_socket_io(&io);
  char buffer[16];
  // The deadline lies 3000000 microseconds after the virtual now, which is the wait of 3000 ms
  // expected below. It is shorter than having no deadline, so the stall limit does not show here.
  const int32_t n =
      chssl_read(&client.verify, &client.state, buffer, sizeof buffer, client.bio, &error, waits.now + 3000000);
  bio_tcp_set_socket_io(nullptr);
  EXPECT_THAT(waits.requested, ElementsAre(3000)) << "the time left to the deadline";
  // The reads below run against the real server and need the real clock and waits; the virtual
  // ones would claim readiness at once.
  chssl_set_time_source(nullptr);
  // The new handshake goes on inside the following reads; the byte comes through.
  int32_t got = n;
  // The first read may end with would block, because the server's answers are still on their way.
  // Each pass waits for the socket and lets the library take the handshake further.
  while (got < 0 && error == socket_code(ERR_WSAEWOULDBLOCK)) {
    ASSERT_EQ(bio_transport_wait_readable(client.bio, 20000), 0);
    got = chssl_read(&client.verify, &client.state, buffer, sizeof buffer, client.bio, &error, 0);
  }
  // The server sent one byte behind its request; a count of 1 shows that it survived the handshake
  // in between.
  ASSERT_EQ(got, 1) << err_text(error);
  EXPECT_EQ(buffer[0], 'k');
  EXPECT_TRUE(client.sink.reports.empty());
  EXPECT_EQ(client.exchange("after the new handshake"), "after the new handshake");
}

// --- Gathered writes ---

// The engine's TCP sends, counted on the way to the socket.
struct CountedSends {
  int sends = 0;
  static long send(void* user, int32_t socket, const void* buffer, int32_t length, int32_t* error) {
    ++static_cast<CountedSends*>(user)->sends;
    // Failures are sorted into two kinds: EAGAIN, after which the layer may try again, and
    // everything else, passed on as a reset connection.
    const ssize_t sent = ::send(socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
    *error = sent < 0 ? (errno == EAGAIN ? ERR_WSAEWOULDBLOCK : ERR_WSAECONNRESET) : 0;
    return static_cast<long>(sent);
  }
};

// Reads what has arrived (no wait) into got; false on an end or error.
bool read_arrived(Client& client, std::string& got) {
  char buffer[16384];
  int32_t error = 0;
  for (;;) {
    // Reads on until would block, because the library may already hold decrypted data. Stopping
    // earlier and then waiting for the socket could wait for bytes that have already been taken
    // from it.
    const int32_t n = chssl_read(&client.verify, &client.state, buffer, sizeof buffer, client.bio, &error, 0);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      continue;
    }
    return n < 0 && error == socket_code(ERR_WSAEWOULDBLOCK);
  }
}

class TlsGather : public ::testing::TestWithParam<int> {};

TEST_P(TlsGather, RecordsLeaveSeveralPerSendAndArriveWhole) {
  constexpr int kRecords = 10;
  // Below the 16384 bytes a TLS record can carry, so a write is never split and ten writes make
  // ten records.
  constexpr int kRecordBytes = 16000;  // one TLS record per write
  const struct {
    bool gather;
    // The upper limit on socket sends for all 160000 bytes: one per record without gathering,
    // three with it.
    int most_sends;
  } cases[] = {{false, kRecords}, {true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gather ? "gathered" : "record by record");
    TlsTestServer server(serverOptions(pki(), GetParam()));
    Client client(server.port(), pki().root);
    ASSERT_EQ(client.start(0), 0);
    int32_t error = -1;
    ASSERT_EQ(client.handshake(&error), 1) << server.lastError();
    if (c.gather) {
      // Switched on after the handshake, so it concerns application records from here on.
      ASSERT_EQ(chssl_gather_writes(&client.state), 1);
    }
    std::string sent;
    // Each record is filled with its own letter, a to j, so a lost, repeated or swapped record
    // changes the echoed text.
    for (int i = 0; i < kRecords; ++i) sent += std::string(kRecordBytes, static_cast<char>('a' + i));

    CountedSends counted;
    const bio_tcp_socket_io io{nullptr, CountedSends::send, &counted};
    // Set after the handshake, so that its messages are not counted.
    bio_tcp_set_socket_io(&io);
    for (int i = 0; i < kRecords; ++i)
      ASSERT_EQ(chssl_write(&client.verify, &client.state, sent.data() + i * kRecordBytes, kRecordBytes, client.bio,
                            &error, 0),
                kRecordBytes);
    // Without gathering, the records have already gone to the transport and nothing is held back.
    EXPECT_EQ(chssl_holds_output(&client.state), c.gather);
    if (c.gather) {
      EXPECT_EQ(counted.sends, 0) << "nothing leaves before the buffer is full or flushed";
    }
    std::string echoed;
    // A full socket makes the flush end with would block. The server echoes meanwhile, and if
    // nobody read, its sends would fill up and it would stop reading: both sides would wait for
    // each other. Draining the echo before the wait prevents that.
    while (chssl_flush(&client.verify, &client.state, &error) != 1) {
      ASSERT_EQ(error, socket_code(ERR_WSAEWOULDBLOCK)) << err_text(error);
      ASSERT_TRUE(read_arrived(client, echoed));
      ASSERT_GE(bio_transport_wait_writable(client.bio, 20000), 0);
    }
    // The counter lives for one pass of the loop, so the hook holding its address has to go before
    // the pass ends.
    bio_tcp_set_socket_io(nullptr);
    EXPECT_FALSE(chssl_holds_output(&client.state));
    EXPECT_LE(counted.sends, c.most_sends);
    EXPECT_GE(counted.sends, 1);
    while (echoed.size() < sent.size()) {
      ASSERT_TRUE(read_arrived(client, echoed));
      // Waits only while something is missing; once the last byte is in, the server sends nothing
      // more and the wait would run to its limit.
      if (echoed.size() < sent.size()) {
        ASSERT_EQ(bio_transport_wait_readable(client.bio, 20000), 0);
      }
    }
    // Compared inside EXPECT_TRUE, so a failure does not print both texts of 160000 bytes.
    EXPECT_TRUE(echoed == sent) << "the far side got other bytes";
    EXPECT_TRUE(client.sink.reports.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Pinned, TlsGather, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == TLS1_3_VERSION ? std::string("Tls13") : std::string("Tls12");
                         });

TEST(TlsGatherTraffic, ARenegotiationInsideReadsReachesThePeerWhileWritesAreGathered) {
  TlsTestServer server(serverOptions(pki(), TLS1_2_VERSION, TlsTestServer::Behaviour::renegotiate));
  Client client(server.port(), pki().root);
  ASSERT_EQ(client.start(0), 0);
  int32_t error = -1;
  ASSERT_EQ(client.handshake(&error), 1);
  ASSERT_EQ(chssl_gather_writes(&client.state), 1);
  // The new handshake runs inside these reads; the byte behind it comes only once the server has it.
  std::string got;
  while (got.empty()) {
    // An empty result is normal at first, since these reads process handshake records and yield no
    // application data until the byte arrives.
    ASSERT_TRUE(read_arrived(client, got)) << err_text(error);
    if (got.empty()) {
      ASSERT_EQ(bio_transport_wait_readable(client.bio, 20000), 0);
    }
  }
  EXPECT_EQ(got, "k");
  EXPECT_FALSE(chssl_holds_output(&client.state)) << "the library flushes the records of its handshake itself";
  const std::string text = "after the new handshake";
  ASSERT_EQ(chssl_write(&client.verify, &client.state, text.data(), static_cast<int32_t>(text.size()), client.bio,
                        &error, 0),
            static_cast<int32_t>(text.size()));
  // Application data stays in the buffer until a flush. Without this line the server would never
  // see the text and the loop below would wait in vain.
  ASSERT_EQ(chssl_flush(&client.verify, &client.state, &error), 1);
  std::string echoed;
  while (echoed.size() < text.size()) {
    ASSERT_TRUE(read_arrived(client, echoed));
    if (echoed.size() < text.size()) {
      ASSERT_EQ(bio_transport_wait_readable(client.bio, 20000), 0);
    }
  }
  EXPECT_EQ(echoed, text) << "the server echoes only once the new handshake is complete";
  EXPECT_FALSE(chssl_holds_output(&client.state));
  EXPECT_TRUE(client.sink.reports.empty());
}

// --- Making handles ---

TEST(TlsHandle, AHandleThatCannotBeMadeIsReportedWith41012) {
  Sink sink;
  int32_t root_depth = -1;
  uint8_t identity = 0;
  chssl_verify_ctx verify{&root_depth, "data", "files.example.test", &identity, 1, &sink.callbacks};
  BIO* bio = BIO_new(BIO_s_mem());
  // A value that is not null and is never followed, so the null expected below proves that the
  // failed call cleared the caller's pointer.
  SSL* ssl = reinterpret_cast<SSL*>(1);
  // The missing context is what makes the call fail; the BIO itself is valid.
  EXPECT_NE(chssl_new(nullptr, bio, &ssl, &verify, 0, "data"), 0);
  EXPECT_EQ(ssl, nullptr);
  EXPECT_THAT(sink.codes(), ElementsAre(41012));
  EXPECT_EQ(sink.reports[0].values[0], "files.example.test");
  EXPECT_TRUE(sink.logged("Error creating the data channel SSL handle: "));
  // After a failed call the BIO still belongs to the caller, who has to free it.
  BIO_free(bio);
}

TEST(TlsHandle, TheHandleTakesItsOwnReferenceToTheTransport) {
  SSL_CTX* context = chssl_ctx_new(nullptr);
  int32_t pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // BIO_CLOSE ties the socket to the BIO: the descriptor is closed when the last reference goes.
  BIO* bio = bio_tcp_transport_new(pair[0], BIO_CLOSE);
  BIO_set_flags(bio, BIO_TRANSPORT_CLOSE_NOW);
  chssl_state state{};
  // All fields are null here, which is enough because the handles are made but never used for a
  // handshake.
  chssl_verify_ctx verify{};
  ASSERT_EQ(chssl_new(context, bio, &state.ssl, &verify, 0, "control"), 0);
  // Replaces the first handle by one of another mode, so two handles in turn take and give up a
  // reference. One release too many would close the socket before the write below.
  ASSERT_EQ(chssl_renew(context, bio, &state, &verify, 2, "control"), 0);
  SSL_free(state.ssl);
  char byte = 'x';
  EXPECT_EQ(write(pair[0], &byte, 1), 1) << "the socket outlives the handles";
  BIO_free(bio);
  EXPECT_EQ(write(pair[0], &byte, 1), -1) << "and is closed with the caller's BIO";
  close(pair[1]);
  SSL_CTX_free(context);
}

// --- Plain transport traffic (encryption mode 2) ---

TEST(TlsPlain, BioReadsAndWritesFollowTheWouldBlockConvention) {
  int32_t pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Without this the first read would wait for ever, as the peer has sent nothing yet.
  sock_set_blocking(pair[0], 0);
  BIO* bio = bio_tcp_transport_new(pair[0], BIO_CLOSE);
  Sink sink;
  int32_t root_depth = -1;
  uint8_t identity = 0;
  chssl_verify_ctx verify{&root_depth, "data", "localhost", &identity, 1, &sink.callbacks};
  // Holds no SSL handle: these calls go straight to the BIO and use the state and the verify
  // context around it for their logging and reports.
  chssl_state state{};
  int32_t error = -1;
  char buffer[16];
  EXPECT_EQ(chssl_bio_read(&verify, &state, buffer, sizeof buffer, bio, &error), -1);
  EXPECT_EQ(error, socket_code(ERR_WSAEWOULDBLOCK));
  EXPECT_EQ(chssl_bio_write(&verify, &state, "plain", 5, bio, &error), 5);
  EXPECT_EQ(read(pair[1], buffer, sizeof buffer), 5);
  EXPECT_TRUE(sink.reports.empty()) << "would block is never reported";

  // Closes one direction only: this side reads an end of file, while the peer's socket stays open
  // until the close below.
  shutdown(pair[1], SHUT_WR);
  EXPECT_EQ(chssl_bio_read(&verify, &state, buffer, sizeof buffer, bio, &error), 0);
  EXPECT_EQ(error, socket_code(0));
  EXPECT_TRUE(sink.logged("The data channel BIO_read detected end of file\n"));

  close(pair[1]);
  int32_t written = 0;
  // Stops at the first failure, which is why exactly one 41003 is expected afterwards.
  for (int i = 0; i < 10 && written >= 0; ++i) written = chssl_bio_write(&verify, &state, "x", 1, bio, &error);
  EXPECT_LT(written, 0);
  EXPECT_THAT(sink.codes(), ElementsAre(41003));
  EXPECT_EQ(sink.reports[0].values[0], "data");
  EXPECT_EQ(err_kind(error), ERR_KIND_SOCKET);
  // Tells a real transport error from an end of file, which has the same kind but the number 0.
  EXPECT_NE(err_number(error), 0);
  BIO_free(bio);
}

}  // namespace
