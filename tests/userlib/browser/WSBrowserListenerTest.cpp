// The browser websocket server on 127.0.0.1 with the test's certificate, driven by a raw websocket
// client as the portal's page: handshakes and the verified-connection handler, unknown handles, the
// stop, a broken identity, failed handshakes, and the refusals of pages and sessions that may not in.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/userlib/browser/BrowserServerFixture.h"

namespace {

using browser_test::BrowserServerTest;
using browser_test::kAck;
using browser_test::kAckAckAck;
using browser_test::TestBrowserListener;

// Follows one page from the two-step handshake to the close. The first ack brings a session-active
// frame, the second one hands the connection to the handler, and from then on texts pass both ways
// through that connection object.
TEST_F(BrowserServerTest, AVerifiedPageReachesTheHandlerAndTalksThroughItsConnection) {
  startServer();
  collectVerified();
  std::unique_ptr<WsTestClient> client = openPage();
  ASSERT_TRUE(client->sendText(kAck));
  const WsTestClient::Frame active = next(*client);
  EXPECT_EQ(active.opcode, 1);
  EXPECT_NE(active.payload.find("\"context\":\"session-active\""), std::string::npos) << active.payload;
  // The session-active reply alone does not verify the page; the handler must wait for the second
  // ack.
  EXPECT_FALSE(verified().size());
  ASSERT_TRUE(client->sendText(kAckAckAck));
  // The handler is called from the server's side, not from this thread, so its result has to be
  // polled for.
  ASSERT_TRUE(pollUntil([&] { return verified().size() == 1; }));
  const std::shared_ptr<IBrowserConnection> connection = verified().front();
  EXPECT_EQ(connection->sessionId(), "s-1");
  EXPECT_EQ(connection->sessionInfo()["encryptionInfo"]["key"], "k");
  EXPECT_TRUE(capture_.hasLineEndingWith("connection has been verified: s-1"));

  std::vector<std::string> received;
  // The callback appends while this thread polls the size, so both take the lock.
  std::mutex receivedMutex;
  connection->setOnMessage([&](const std::string& text) {
    std::lock_guard<std::mutex> lock(receivedMutex);
    received.push_back(text);
  });
  ASSERT_TRUE(client->sendText("{\"type\":\"request\"}"));
  ASSERT_TRUE(pollUntil([&] {
    std::lock_guard<std::mutex> lock(receivedMutex);
    return received.size() == 1;
  }));
  EXPECT_EQ(received.front(), "{\"type\":\"request\"}");
  Json::Value reply;
  reply["context"] = "x";
  EXPECT_TRUE(connection->sendJson(reply));
  // sendJson writes compact JSON followed by a newline, and the newline is part of the frame's
  // text.
  EXPECT_EQ(next(*client).payload, "{\"context\":\"x\"}\n");

  // Ended by the messaging side: the page's websocket closes.
  connection->close();
  const WsTestClient::Frame closing = next(*client);
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closing.closeCode(), 1000);
  // The page has to answer the close frame: the entry leaves the map when the websocket's close is
  // reported, not when the server asks for it.
  ASSERT_TRUE(client->sendClose(1000));
  client->finishClose();
  ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 0; }));
  // The test still holds the connection object after its websocket has gone; sending then reports
  // false and does not throw.
  EXPECT_FALSE(connection->sendJson(reply));
}

// collectVerified() is left out on purpose, so no handler is set when the second ack arrives. The
// connection must stay counted and the listener must log nothing about it.
TEST_F(BrowserServerTest, WithoutAHandlerAVerifiedConnectionStaysQuietlyInTheMap) {
  startServer();
  std::unique_ptr<WsTestClient> client = openPage();
  ASSERT_TRUE(client->sendText(kAck));
  EXPECT_EQ(next(*client).opcode, 1);
  // Drops the lines of the opening and the first ack, so the loop below judges only what the
  // second ack caused.
  capture_.clear();
  ASSERT_TRUE(client->sendText(kAckAckAck));
  ASSERT_TRUE(pollUntil([&] { return capture_.hasLineContaining("got ACKACKACK from TAPI session: s-1"); }));
  EXPECT_EQ(listener_->connectionCount(), 1u);
  for (const std::string& line : capture_.lines())
    EXPECT_EQ(line.find("[WSBrowserListener"), std::string::npos) << line;
}

// Calls the listener's event methods directly with a handle that belongs to no connection. Each
// must log its own warning and return.
TEST_F(BrowserServerTest, UnknownHandlesGetOnlyTheirWarnings) {
  startServer();
  // Owned by the test for as long as the handle is in use, and unknown to the listener's map.
  auto stranger = std::make_shared<int>(0);
  const WSListener::ConnectionHandle handle = stranger;
  listener_->onMessage(handle, WSListener::Message{1, "secret page text"});
  listener_->onConnectionEstablished(handle);
  listener_->onConnectionError(handle);
  listener_->onClose(handle);
  const std::string text = WSListener::connectionText(handle);
  // The plain literals are wrapped in std::string because a braced list in a range-for needs one
  // element type, and the joined texts are already strings.
  for (const std::string& ending : {std::string("Could not find connection to accept message: **msg redacted**"),
                                    "Could not find a verified connection, handle: " + text,
                                    "Could not find connection that had error, handle: " + text,
                                    std::string("Could not find connection to close from the given handle")})
    EXPECT_TRUE(capture_.hasLineEndingWith(ending)) << ending;
  // The warning for the unknown message must not carry the page's text into the log.
  for (const std::string& line : capture_.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// Checks the shutdown as a page sees it: a close frame with code 1001 and a reason, which the page
// answers before cleanup() runs.
TEST_F(BrowserServerTest, StopClosesEveryPageWithGoingAway) {
  startServer();
  std::unique_ptr<WsTestClient> client = openPage();
  ASSERT_TRUE(client->sendText(kAck));
  EXPECT_EQ(next(*client).opcode, 1);
  ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 1; }));
  listener_->stop();
  const WsTestClient::Frame closing = next(*client);
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closing.closeCode(), 1001);
  EXPECT_EQ(closing.closeReason(), "shutting down");
  ASSERT_TRUE(client->sendClose(1001));
  client->finishClose();
  listener_->cleanup();
  // The session is still counted when this line is written, though the page has already answered
  // its close; the map is empty only after cleanup().
  EXPECT_TRUE(capture_.hasLineEndingWith("cleaning up: 1 sessions"));
  EXPECT_TRUE(capture_.hasLineEndingWith("stopped"));
  // A page dropped from the map too early would leave this warning when its close is reported.
  EXPECT_EQ(countLines("Could not find connection"), 0u);
  EXPECT_EQ(listener_->connectionCount(), 0u);
}

// Runs the whole life cycle with a null port setting. Start and the system-ready event must then
// open nothing, and stop and cleanup must still complete with no session and no port to give up.
TEST_F(BrowserServerTest, AServerThatNeverListenedStillCleansUp) {
  Json::Value noPorts(Json::objectValue);
  noPorts["wsbrowser-setting"] = Json::Value();
  configure(noPorts);
  TestBrowserListener listener;
  listener.initialize();
  logger::get_logger("WSBrowserListener")->set_level(logger::trace);
  listener.start();
  SystemReadyEvent::publish(SystemReadyEvent{});
  listener.stop();
  listener.cleanup();
  EXPECT_FALSE(listener.isListening());
  EXPECT_TRUE(capture_.hasLineEndingWith("cleaning up: 0 sessions"));
  EXPECT_TRUE(capture_.hasLineEndingWith("stopped"));
  EXPECT_EQ(countLines("stop listening at"), 0u);
}

// The certificate files are replaced while the server runs, so each handshake meets the broken
// pair. Two attempts per case show that one failure does not end the listening, and a good pair at
// the end works without a restart.
TEST_F(BrowserServerTest, ABrokenIdentityFailsEachHandshakeWithBothLinesAndTheServerListensOn) {
  startServer();
  const TestCertificate other = makeTestCertificate("localhost");
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    bool keyFails;
    bool chainFails;
  };
  // The flags tell which half must report an error. With a key of another certificate the chain
  // itself loads and the key is refused, so only keyFails is set.
  const Case cases[] = {
      {"a key that is no PEM", browser_test::serverCertificate().certificatePem, "not a key", true, false},
      {"a certificate that is no PEM", "not a certificate", browser_test::serverCertificate().keyPem, false, true},
      {"a key of another certificate", browser_test::serverCertificate().certificatePem, other.keyPem, true, false},
      {"neither", "", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.write("browser-cert.pem", c.certificate);
    folder_.write("browser-key.pem", c.key);
    capture_.clear();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      WsTestClient client;
      EXPECT_FALSE(client.connect(port_));
      // The count runs up with the attempts, as the capture is cleared once per case: 1 after the
      // first, 2 after the second. Both halves log a line at each handshake, even the one that
      // worked.
      ASSERT_TRUE(pollUntil([&] { return countLines("SSL_WS: use_certificate_chain error: ") == static_cast<std::size_t>(attempt); }));
      // Counted without polling, so the key's line must be written no later than the chain's line
      // awaited above.
      EXPECT_EQ(countLines("SSL_WS: use_private_key error: "), static_cast<std::size_t>(attempt));
    }
    // A working half logs error 0 with "success" in both attempts, which makes 2 lines; a failing
    // half must never log it, which makes 0.
    EXPECT_EQ(countLines("SSL_WS: use_private_key error: 0, message: success"), c.keyFails ? 0u : 2u);
    EXPECT_EQ(countLines("SSL_WS: use_certificate_chain error: 0, message: success"), c.chainFails ? 0u : 2u);
    EXPECT_TRUE(listener_->isListening());
  }
  folder_.write("browser-cert.pem", browser_test::serverCertificate().certificatePem);
  folder_.write("browser-key.pem", browser_test::serverCertificate().keyPem);
  std::unique_ptr<WsTestClient> client = openPage();
  // The served certificate is compared with the restored file, so a pair kept from an earlier
  // handshake would show.
  EXPECT_EQ(client->peerCertificatePem(), browser_test::serverCertificate().certificatePem);
}

// The websocket opens normally and is refused only at its first message, whose provider value is
// not accepted. The server asks for the close, yet keeps the entry until the page has answered.
TEST_F(BrowserServerTest, AFailedHandshakeIsClosedWithGoingAwayAndLeavesTheMapAtItsClose) {
  startServer();
  std::unique_ptr<WsTestClient> client = openPage();
  ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 1; }));
  ASSERT_TRUE(client->sendText(R"({"sessionid":"s-1","apiVersion":"1.6","provider":"pubnub"})"));
  const WsTestClient::Frame closing = next(*client);
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closing.closeCode(), 1001);
  EXPECT_EQ(closing.closeReason(), "shutting down");
  EXPECT_EQ(listener_->connectionCount(), 1u);  // until the close is reported
  ASSERT_TRUE(client->sendClose(1001));
  client->finishClose();
  ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 0; }));
  EXPECT_TRUE(capture_.hasLineContaining("connection closed HANDLE=0x"));
}

// Origin and Host are checked while the websocket is being opened: 101 lets the page in, 403 turns
// it away with a line naming the refused value.
TEST_F(BrowserServerTest, PagesOfOtherOriginsAndOtherHostNamesAreRefused) {
  startServer();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string line;
  };
  // The control byte in the forged origin must reach the log as the visible text \x01, so a header
  // cannot shape log lines. The rebound name comes with the allowed origin, so only the check of
  // the Host header can refuse it.
  const Case cases[] = {
      {"the allowed origin", {host, "Origin: https://portal.example.com"}, 101, ""},
      {"localhost by name", {"Host: localhost:" + std::to_string(port_), "Origin: https://portal.example.com"}, 101, ""},
      {"another web site", {host, "Origin: https://evil.example.net"}, 403,
       "Connection refused from origin \"https://evil.example.net\": not an allowed origin"},
      {"no origin", {host}, 403, "Connection refused from origin \"\": not an allowed origin"},
      {"an origin with a forged line", {host, "Origin: https://evil.example.net\x01x"}, 403,
       "Connection refused from origin \"https://evil.example.net\\x01x\": not an allowed origin"},
      {"a rebound name", {"Host: evil.example.net:" + std::to_string(port_), "Origin: https://portal.example.com"}, 403,
       "Connection refused: the request names the host \"evil.example.net:" + std::to_string(port_) +
           "\", which is not this machine's loopback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    int status = 0;
    std::unique_ptr<WsTestClient> client = page(status, c.headers);
    EXPECT_EQ(status, c.status);
    // The accepted cases have no expected line, and an empty ending would prove nothing.
    if (!c.line.empty()) {
      EXPECT_TRUE(capture_.hasLineEndingWith(c.line)) << c.line;
    }
  }
  // Two of the cases are accepted, so at most two entries can exist. Their clients end with each
  // round, which is why fewer are also right.
  ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() <= 2; }));
}

// A session id belongs to the connection that acknowledged it first. The second page may open its
// websocket, but its ack is refused, and the first page can still finish its handshake.
TEST_F(BrowserServerTest, ASecondPageWithAHeldSessionIdIsRefusedAndTheFirstStaysServed) {
  startServer();
  collectVerified();
  std::unique_ptr<WsTestClient> first = openPage();
  ASSERT_TRUE(first->sendText(kAck));
  EXPECT_EQ(next(*first).opcode, 1);

  std::unique_ptr<WsTestClient> second = openPage();
  ASSERT_TRUE(second->sendText(kAck));
  const WsTestClient::Frame refused = next(*second);
  EXPECT_EQ(refused.opcode, 8);  // no session-active frame before it
  EXPECT_EQ(refused.closeCode(), 1001);
  EXPECT_TRUE(capture_.hasLineContaining("Refused Ack in session: s-1: another connection holds this session id"));

  ASSERT_TRUE(first->sendText(kAckAckAck));
  ASSERT_TRUE(pollUntil([&] { return verified().size() == 1; }));
  EXPECT_EQ(verified().front()->sessionId(), "s-1");

  // Once the first page has gone, the id is free again.
  first->sendClose(1000);
  first->finishClose();
  // The one left is the second page: it got a close frame but has not answered it, so its entry
  // remains. It does not hold the id, and the third page can take it.
  ASSERT_TRUE(pollUntil([&] { return listener_->connectionCount() == 1; }));
  std::unique_ptr<WsTestClient> third = openPage();
  ASSERT_TRUE(third->sendText(kAck));
  EXPECT_EQ(next(*third).opcode, 1);
}

// An exception from the session's message callback must end that page's websocket and not escape
// into the server.
TEST_F(BrowserServerTest, AnEstablishedSessionThatFailsHasItsWebsocketClosed) {
  startServer();
  listener_->setVerifiedConnectionHandler([](std::shared_ptr<IBrowserConnection> connection) {
    connection->setOnMessage([](const std::string&) { throw std::runtime_error("session cannot read it"); });
  });
  std::unique_ptr<WsTestClient> client = openPage();
  ASSERT_TRUE(client->sendText(kAck));
  EXPECT_EQ(next(*client).opcode, 1);
  ASSERT_TRUE(client->sendText(kAckAckAck));
  // Sent without waiting, as messages of one websocket arrive in order: the second ack has
  // installed the throwing callback before this text is handled.
  ASSERT_TRUE(client->sendText("{}"));
  const WsTestClient::Frame closing = next(*client);
  EXPECT_EQ(closing.opcode, 8);
  // 1011 is the websocket code for an internal error, unlike the 1001 used when the server stops
  // or refuses a session.
  EXPECT_EQ(closing.closeCode(), 1011);
  EXPECT_EQ(closing.closeReason(), "session failed");
}

// Two pages are open and only one is verified and stopped. The other has not begun its handshake,
// so a normal reply to its first ack shows it was left alone.
TEST_F(BrowserServerTest, StopConnectionClosesTheWebsocketsOfThatConnectionOnly) {
  startServer();
  collectVerified();
  std::unique_ptr<WsTestClient> kept = openPage();
  std::unique_ptr<WsTestClient> stopped = openPage();
  ASSERT_TRUE(stopped->sendText(kAck));
  EXPECT_EQ(next(*stopped).opcode, 1);
  ASSERT_TRUE(stopped->sendText(kAckAckAck));
  ASSERT_TRUE(pollUntil([&] { return verified().size() == 1; }));
  listener_->stopConnection(verified().front());
  const WsTestClient::Frame closing = next(*stopped);
  EXPECT_EQ(closing.opcode, 8);
  EXPECT_EQ(closing.closeCode(), 1001);
  EXPECT_TRUE(capture_.hasLineEndingWith("stopConnection: s-1"));
  // This connection belongs to no page; stopping it must touch no websocket.
  listener_->stopConnection(std::make_shared<WSBrowserConnection>(nullptr, WSBrowserConnection::Handle()));
  ASSERT_TRUE(kept->sendText(R"({"sessionid":"s-2","apiVersion":"1.6","provider":"websocket"})"));
  EXPECT_EQ(next(*kept).opcode, 1);
}

}  // namespace
