// The start of every connection: the connect line, the TLS handshake in each ITC mode, and the logon
// with its RSA-encrypted password.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/transfer_server/TestClient.h"
#include "tests/engine/transfer_server/TransferServer.h"

namespace {

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What each connect word must lead to: `nullCipher` means TLS without encryption, `plainAfter`
// that the server goes on without TLS after the logon. "none" and "off" differ only in the latter.
struct ModeCase {
  const char* word;
  const char* clientCiphers;
  bool nullCipher;
  bool plainAfter;
};

class LogonModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LogonModes, HandshakeInTheModeOfTheConnectLineThenLogonAccepted) {
  const ModeCase mode = GetParam();
  TransferServer server;
  TestClient client(server.port());
  // The mode travels in clear text before the handshake, so the server knows which ciphers to
  // offer when TLS starts.
  ASSERT_TRUE(client.sendLine(std::string("connect localhost itc ") + mode.word));
  ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
  // startTls returns an error text; the empty string means success.
  ASSERT_EQ(client.startTls(server.caCertificatePem(), mode.clientCiphers), "");
  EXPECT_EQ(client.version(), "TLSv1.2");
  EXPECT_EQ(client.cipher().find("NULL") != std::string::npos, mode.nullCipher) << client.cipher();
  client.setItcWord(mode.word);
  ASSERT_TRUE(client.logOn("tester", "secret", "a=1\\nb=2\\n"));

  // The server works alongside the test, so its event may come after the client has its answer.
  // Waiting here makes the direct checks below reliable.
  ASSERT_TRUE(server.transcript().waitForEvent("logon accepted tester"));
  EXPECT_EQ(server.transcript().hasEvent("plain"), mode.plainAfter);
  EXPECT_EQ(server.itcParameters(), std::vector<std::string>{"a=1\\nb=2\\n"});
  // The lines of the logon are filed under Channel::unknown, because the connection has not yet
  // become a control or data channel.
  const auto received = server.transcript().lines(Channel::unknown);
  EXPECT_TRUE(hasLine(received, std::string("connect localhost itc ") + mode.word));
  EXPECT_TRUE(hasLine(received, "user \"tester\" version=24"));
  EXPECT_TRUE(server.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, LogonModes,
                         ::testing::Values(ModeCase{"high", "DEFAULT", false, false},
                                           ModeCase{"none", "NULL:@SECLEVEL=0", true, false},
                                           ModeCase{"off", "NULL:@SECLEVEL=0", true, true}),
                         [](const auto& info) { return std::string(info.param.word); });

// Each attempt changes one thing: first the password, then the user. Both get the same "login
// rejected" on the wire; only the transcript names the user.
TEST(Logon, WrongPasswordOrUserIsRejected) {
  TransferServer server;
  {
    TestClient client(server.port());
    EXPECT_FALSE(client.connectAndLogOn(server, "high", "tester", "wrong"));
  }
  {
    TestClient client(server.port());
    EXPECT_FALSE(client.connectAndLogOn(server, "high", "intruder", "secret"));
  }
  // Waits for the later of the two attempts; the earlier event must then already be there, so it
  // needs no wait of its own.
  EXPECT_TRUE(server.transcript().waitForEvent("logon rejected intruder"));
  EXPECT_TRUE(server.transcript().hasEvent("logon rejected tester"));
  EXPECT_EQ(server.transcript().lines(Channel::unknown, Direction::sent).back(), "login rejected");
}

TEST(Logon, UserdataThatDoesNotDecryptIsRejectedAndRecordedAsFault) {
  TransferServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.sendLine("connect localhost itc high"));
  ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
  ASSERT_EQ(client.startTls(server.caCertificatePem()), "");
  client.sendLine("user \"tester\" version=24");
  // The user line is answered by three lines. They must be read before the answer to userdata can
  // be; the other tests skip them with a loop of three reads.
  EXPECT_EQ(client.readLine(), "user=tester");
  EXPECT_EQ(client.readLine(), "version=24");
  EXPECT_EQ(client.readLine(), "domain=local");
  // Valid base64 of 256 bytes, the block length of the server's 2048-bit RSA key. Encoding and
  // length are therefore right, and it is the decryption that fails.
  client.sendLine("userdata " + wire::base64Encode(std::string(256, 'x')));
  EXPECT_EQ(client.readLine(), "login rejected");
  ASSERT_TRUE(server.transcript().waitForEvent("logon rejected tester"));
  EXPECT_EQ(server.faults(), std::vector<std::string>{"userdata that does not decrypt with the server key"});
}

TEST(Logon, PasswordEncryptedForTheServerCertificateIsAccepted) {
  // The same bytes as the engine builds them from the certificate it received.
  TransferServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.sendLine("connect localhost itc high"));
  ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
  ASSERT_EQ(client.startTls(server.caCertificatePem()), "");
  client.sendLine("user \"tester\" version=24");
  for (int i = 0; i < 3; ++i) client.readLine();
  // Encrypts for the certificate taken from the server object, so the test checks the password
  // format apart from the client's own logOn.
  client.sendLine("userdata " + TestClient::userdataFor(server.serverCertificatePem(), "secret"));
  EXPECT_EQ(client.readLine(), "userdata-ok");
}

TEST(Logon, MalformedFirstOrUserLineEndsTheConnection) {
  TransferServer server;
  {
    TestClient client(server.port());
    // "medium" is not one of the three known words, so the connection closes without a handshake
    // or an answer.
    client.sendLine("connect localhost itc medium");
    EXPECT_EQ(client.readLine(), "<closed>");
  }
  {
    TestClient client(server.port());
    client.sendLine("connect localhost itc high");
    ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
    ASSERT_EQ(client.startTls(server.caCertificatePem()), "");
    // The user name lacks its quotes. At this stage the server does answer, with "login rejected",
    // before it closes.
    client.sendLine("user tester version=24");
    EXPECT_EQ(client.readLine(), "login rejected");
    EXPECT_EQ(client.readLine(), "<closed>");
  }
  // Waits until both connections are recorded as closed, so that the list of faults is complete.
  // Its order is fixed, because the first client had seen its close before the second connected.
  ASSERT_TRUE(server.transcript().waitFor([](const auto& entries) {
    return std::count_if(entries.begin(), entries.end(), [](const TranscriptEntry& e) { return e.text == "closed"; }) == 2;
  }));
  EXPECT_EQ(server.faults(), (std::vector<std::string>{"unexpected first line: connect localhost itc medium",
                                                       "unexpected logon line: user tester version=24"}));
}

TEST(Logon, Tls13OnlyWhenAllowedAndNeverForTheNullModes) {
  TransferServerOptions options;
  // TLS 1.3 has to be switched on by the option. Even then "none" stays at TLS 1.2, since the NULL
  // ciphers it depends on belong to the older versions.
  options.allowTls13 = true;
  TransferServer allowing(options);
  // A server with default options, not one in a plain mode; it shows that "high" alone gives TLS
  // 1.2.
  TransferServer plainDefault;
  struct Case {
    const TransferServer* server;
    const char* word;
    const char* ciphers;
    const char* version;
  } cases[] = {{&allowing, "high", "DEFAULT", "TLSv1.3"},
               {&allowing, "none", "NULL:@SECLEVEL=0", "TLSv1.2"},
               {&plainDefault, "high", "DEFAULT", "TLSv1.2"}};
  for (const Case& c : cases) {
    TestClient client(c.server->port());
    client.sendLine(std::string("connect localhost itc ") + c.word);
    ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
    ASSERT_EQ(client.startTls(c.server->caCertificatePem(), c.ciphers), "") << c.word;
    EXPECT_EQ(client.version(), c.version) << c.word;
  }
}

TEST(Logon, ServerParametersGoOutBeforeUserdataOk) {
  TransferServerOptions options;
  // All parameters go out in one itc_param line, each followed by a backslash and an 'n', the last
  // one included. The line must come before "userdata-ok", which ends the logon.
  options.logonItcParams = {"com.tessarin.x=1", "com.tessarin.y=two"};
  TransferServer server(options);
  TestClient client(server.port());
  ASSERT_TRUE(client.sendLine("connect localhost itc high"));
  ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
  ASSERT_EQ(client.startTls(server.caCertificatePem()), "");
  client.sendLine("user \"tester\" version=24");
  for (int i = 0; i < 3; ++i) client.readLine();
  client.sendLine("userdata " + TestClient::userdataFor(server.serverCertificatePem(), "secret"));
  EXPECT_EQ(client.readLine(), "itc_param com.tessarin.x=1\\ncom.tessarin.y=two\\n");
  EXPECT_EQ(client.readLine(), "userdata-ok");
}

TEST(ScriptedLogon, InjectedLinesReplaceOrPrecedeTheAnswer) {
  TransferServerOptions options;
  // The text replaces the answer to the userdata line, so the client reads it where "userdata-ok"
  // would be. The user line before it does not match "userdata " and still gets its three lines.
  options.injections.push_back({Channel::unknown, "userdata ", -1, "zdx_pc: _ms=9166 user not defined\n",
                                Injection::When::instead});
  // With `before`, the usual answer still follows: "hello", then "initiateSSLhandshake".
  options.injections.push_back({Channel::unknown, "connect ", -1, "hello\n", Injection::When::before});
  TransferServer server(options);
  TestClient client(server.port());
  client.sendLine("connect localhost itc high");
  EXPECT_EQ(client.readLine(), "hello");
  ASSERT_EQ(client.readLine(), "initiateSSLhandshake");
  ASSERT_EQ(client.startTls(server.caCertificatePem()), "");
  client.sendLine("user \"tester\" version=24");
  for (int i = 0; i < 3; ++i) client.readLine();
  client.sendLine("userdata " + TestClient::userdataFor(server.serverCertificatePem(), "secret"));
  EXPECT_EQ(client.readLine(), "zdx_pc: _ms=9166 user not defined");
}

TEST(ScriptedLogon, StallKeepsTheConnectionOpenAndSilent) {
  TransferServerOptions options;
  options.injections.push_back({Channel::unknown, "connect ", -1, "", Injection::When::stall});
  TransferServer server(options);
  TestClient client(server.port());
  // Short, because this test has to run into the timeout; "<timeout>" rather than "<closed>"
  // proves that the connection is still open.
  client.setReadTimeout(std::chrono::milliseconds(100));
  client.sendLine("connect localhost itc high");
  // The read starts only after the stall is recorded, so the silence is not just a slow server.
  ASSERT_TRUE(server.transcript().waitForEvent("stalled"));
  EXPECT_EQ(client.readLine(), "<timeout>");
  // Stopping must also end a connection that is stalled; the "closed" event shows that it does.
  server.stop();
  EXPECT_TRUE(server.transcript().hasEvent("closed"));
}

TEST(ScriptedLogon, DelayedTlsReplyComesAfterTheDelay) {
  TransferServerOptions options;
  options.tlsReplyDelay = std::chrono::milliseconds(150);
  TransferServer server(options);
  TestClient client(server.port());
  // 50 ms is shorter than the 150 ms delay, so the first read times out. The longer limit then
  // lets the same line arrive, which also shows that a timed-out read loses nothing.
  client.setReadTimeout(std::chrono::milliseconds(50));
  client.sendLine("connect localhost itc high");
  EXPECT_EQ(client.readLine(), "<timeout>");
  client.setReadTimeout(std::chrono::seconds(10));
  EXPECT_EQ(client.readLine(), "initiateSSLhandshake");
}

}  // namespace

namespace {

TEST(ServerIdentity, CertificateNamesLocalhostAndTheConfiguredHostName) {
  TransferServerOptions options;
  options.hostName = "files7.localhost";
  TransferServer server(options);
  BIO* bio = BIO_new_mem_buf(server.serverCertificatePem().data(), static_cast<int>(server.serverCertificatePem().size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(certificate, nullptr);
  // X509_check_host gives 1 for a match and 0 for none. The third name makes sure that the
  // certificate does not fit just any host.
  EXPECT_EQ(X509_check_host(certificate, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(certificate, "files7.localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(certificate, "elsewhere.test", 0, 0, nullptr), 0);
  // get0 lends the key without passing ownership, so only the certificate is freed.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  X509_free(certificate);
}

TEST(ServerIdentity, TheIpv6LoopbackAddressReachesTheSameServer) {
  TransferServer server;
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(server.port());
  // A machine without IPv6, or with the port taken on ::1, is no error of the server, so the test
  // is skipped. The socket is closed first if it was opened.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback listener here (IPv6 off, or the port was taken on ::1)";
  }
  const char line[] = "connect localhost itc high\n";
  // The length leaves out the literal's closing NUL, so 27 of the 28 bytes go out. MSG_NOSIGNAL
  // turns a broken connection into an error return instead of a signal that would end the process.
  ASSERT_EQ(::send(fd, line, sizeof line - 1, MSG_NOSIGNAL), static_cast<long>(sizeof line - 1));
  // The line arriving in the transcript, without its line feed, proves that this server accepted
  // the connection and not another process on the same port.
  EXPECT_TRUE(server.transcript().waitFor([](const std::vector<TranscriptEntry>& entries) {
    return !entries.empty() && entries.front().text == "connect localhost itc high";
  }));
  ::close(fd);
}

}  // namespace
