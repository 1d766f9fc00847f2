// The local websocket listener with a test subclass: a certificate made in the test, a free port of
// 127.0.0.1, an injected resolver, a short pass interval, and the small client of WsTestClient.h.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "modules/JsonConverter.h"
#include "modules/SharedTaskPool.h"
#include "modules/SystemReadyEvent.h"
#include "modules/WSListener.h"
#include "tests/modules/OpenConnections.h"
#include "tests/modules/WsTestClient.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PemObjects.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TestCertificate.h"

namespace {

// Made on first use and reused by each listener of these tests; it names both the address and the
// host name under which the listener is reached.
const TestCertificate& certificate() {
  static const TestCertificate made = makeTestCertificate("localhost", nullptr, "IP:127.0.0.1,DNS:localhost");
  return made;
}

// The three results of configureTlsContext under test: true, false, or an exception.
enum class Tls { Configured, NotConfigured, Throws };

// Supplies what the base class asks for with fixed test values and records what it reports. Opens
// and closes go to connections_, and messages are answered by a small echo protocol, so a test can
// follow the listener's threads from outside.
class TestListener : public WSListener {
 public:
  TestListener(std::uint16_t port, std::string host, Tls tls, std::atomic<int>* bindLookups = nullptr)
      : WSListener("TestListener",
                   [bindLookups](const std::string& name) -> std::vector<std::string> {
                     // This name is answered before the counter is touched, so bindLookups counts
                     // only lookups of other names, such as the host to listen on.
                     if (name == "localhost") return {"127.0.0.1", "::1"};
                     if (bindLookups != nullptr) ++*bindLookups;
                     if (name == "127.0.0.1") return {"127.0.0.1"};
                     // The word "resolve" ends up in the failure line, where the bind failure test
                     // looks for it.
                     throw std::system_error(std::make_error_code(std::errc::host_unreachable), "resolve");
                   }),
        port_(port),
        host_(std::move(host)),
        tls_(tls) {
    // Passes follow each other quickly, so the tests need not wait long for a retry.
    setPassInterval(std::chrono::milliseconds(1));
  }
  // Stops the listener while this class's overrides, latch and counters still exist, since its
  // threads use them. It also covers a test left early by a failed ASSERT, and it runs a second
  // time after tests that have already stopped and cleaned up.
  ~TestListener() override {
    stop();
    cleanup();
  }

  using WSListener::setPassInterval;
  using WSListener::setShutdownGrace;

  std::string getModuleName() override { return "TestListener"; }
  int opens() const { return connections_.opens(); }
  int closes() const { return connections_.closes(); }
  int tlsFailures() const { return tlsFailures_; }
  // A "hold" command keeps the asio thread in onMessage until the latch opens.
  Latch holdAsioThread;
  // Set just before the wait, so a test can tell that the asio thread is really held.
  std::atomic<bool> holding{false};
  // With a single client connected this is that client's connection.
  ConnectionHandle anyOpenConnection() { return connections_.any(); }

 protected:
  void onOpen(ConnectionHandle connection) override { connections_.opened(connection); }
  void onClose(ConnectionHandle connection) override { connections_.closed(connection); }
  // Reads a command frame (a hostile one throws from the converter) and answers its command's name.
  void onMessage(ConnectionHandle connection, const Message& message) override {
    // Two outcomes for a bad frame: an exception, which leaves this method, or an empty result,
    // which is ignored without an answer.
    const auto command = JsonConverter<AgentCommand>().parseText(message.payload);
    if (command && command->getCommand() == "hold") {
      holding = true;
      holdAsioThread.wait();
      // A held command gets no echo, so the next frame the client reads comes from somewhere else.
      return;
    }
    if (command) sendText(connection, "echo:" + command->getCommand());
  }
  bool configureTlsContext(ssl_st* connection) override {
    if (tls_ == Tls::Throws) throw std::runtime_error("no certificate store");
    if (tls_ == Tls::NotConfigured) return false;
    return test_pem::useCertificateAndKey(connection, certificate().certificatePem, certificate().keyPem);
  }
  std::uint16_t firstPort() override { return port_; }
  // No other port is offered. A busy port_ is therefore met again on later passes, which the busy
  // port test relies on.
  std::uint16_t nextPort() override { return 0; }
  std::string serviceHost() override { return host_; }
  // Starts the close of each connection still open; after a stop the peers read it as a close
  // frame with code 1001.
  void cleanupSessions() override {
    for (const ConnectionHandle& connection : connections_.all()) shutdown(connection);
  }
  // Reached when the set-up throws, not when it returns false; the handshake test expects 1 and 0.
  void onTlsSetupFailed() override { ++tlsFailures_; }

 private:
  const std::uint16_t port_;
  const std::string host_;
  const Tls tls_;
  OpenConnections connections_;
  // Raised on the listener's side and read by the test thread, hence atomic.
  std::atomic<int> tlsFailures_{0};
};

// Listens on a free port to learn its number and closes the socket again, so nothing listens there
// when the number is returned.
std::uint16_t freePort() {
  std::uint16_t port = 0;
  const int fd = listenLoopback(1, port);
  ::close(fd);
  return port;
}

// Used where a line must appear an exact number of times, since a plain search cannot tell one
// from several.
std::size_t countLines(const LineCapture& capture, const std::string& part) {
  std::size_t count = 0;
  for (const std::string& line : capture.lines()) count += line.find(part) != std::string::npos;
  return count;
}

class WSListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system-ready event is delivered at once on the publishing thread.
    modules::setSharedTaskPool({[] { return true; }, [](std::function<void()> task) { task(); }});
    logger::get_logger("TestListener")->set_level(logger::trace);
  }
  // Takes the inline pool away again, so it does not stay in force after the test.
  void TearDown() override { modules::setSharedTaskPool({}); }

  // With the inline pool of SetUp the subscribers have already run when this returns.
  static void systemReady() { SystemReadyEvent::publish(SystemReadyEvent{}); }
  // Initializes and starts the listener, delivers the system-ready event and waits until it listens.
  static bool startListening(TestListener& listener) {
    listener.initialize();
    listener.start();
    systemReady();
    // Listening begins on the listener's own thread, so it is polled for even though the event has
    // been delivered.
    return pollUntil([&] { return listener.isListening(); });
  }

  LineCapture capture_;
};

TEST_F(WSListenerTest, ServesALocalPeerThroughHostileFramesAndClosesItOnStop) {
  const std::uint16_t port = freePort();
  TestListener listener(port, "127.0.0.1", Tls::Configured);
  listener.initialize();
  listener.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // many passes, none may listen yet
  EXPECT_FALSE(listener.isListening());
  // A negative result means the connection was refused: before the event the port must not be open
  // at all.
  EXPECT_LT(connectLoopback(port), 0);

  systemReady();
  ASSERT_TRUE(pollUntil([&] { return listener.isListening(); }));
  // The line follows the listen on the listener's own thread.
  EXPECT_TRUE(pollUntil([&] { return capture_.hasLineContaining("accepting connections at wss://*:" + std::to_string(port)); }));

  WsTestClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_EQ(client.upgrade(), 101);
  EXPECT_NE(client.responseHeaders().find("Server: WebSocket++/0.8.1\r\n"), std::string::npos)
      << client.responseHeaders();
  // The client can have the upgrade answer before onOpen has been recorded.
  ASSERT_TRUE(pollUntil([&] { return listener.opens() == 1; }));

  // Two bad frames go ahead of a good one on the same connection; the answer to the third shows
  // that neither ended it.
  ASSERT_TRUE(client.sendText(R"({"type":"cmd","cmd":{},"params":{}})"));
  ASSERT_TRUE(client.sendText("not json at all"));
  ASSERT_TRUE(client.sendText(R"({"type":"cmd","cmd":"begin_session","params":{"session_name":"TessarinUser"}})"));
  WsTestClient::Frame frame;
  ASSERT_TRUE(client.readFrame(frame));
  EXPECT_EQ(frame.opcode, 1);
  // This is the first frame the client reads, so the two bad ones were given no answer.
  EXPECT_EQ(frame.payload, "echo:begin_session");
  // Only one of the two bad frames raises an exception; the other is dropped without such a line.
  EXPECT_EQ(countLines(capture_, "Exception thrown while handling a message from 0x"), 1u);

  listener.stop();
  ASSERT_TRUE(client.readFrame(frame));
  // Opcode 8 is the websocket close frame, and code 1001 tells the peer that the endpoint is going
  // away.
  EXPECT_EQ(frame.opcode, 8);
  EXPECT_EQ(frame.closeCode(), 1001);
  EXPECT_EQ(frame.closeReason(), "shutting down");
  // The peer's answer completes the closing handshake, so the connection can end without waiting
  // for a time-out.
  ASSERT_TRUE(client.sendClose(1001));
  const auto closing = std::chrono::steady_clock::now();
  client.finishClose();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(4));  // not the 5 s time-out
  listener.cleanup();
  EXPECT_TRUE(capture_.hasLineEndingWith("cleanup done"));
  EXPECT_EQ(listener.closes(), 1);
  EXPECT_FALSE(listener.isListening());
}

TEST_F(WSListenerTest, QueueTextReturnsWhileTheAsioThreadIsBusyAndRefusesAGoneConnection) {
  const std::uint16_t port = freePort();
  TestListener listener(port, "127.0.0.1", Tls::Configured);
  ASSERT_TRUE(startListening(listener));
  WsTestClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_EQ(client.upgrade(), 101);
  ASSERT_TRUE(pollUntil([&] { return listener.opens() == 1; }));
  // Kept beyond the life of the connection, for the last check of this test.
  const WSListener::ConnectionHandle connection = listener.anyOpenConnection();

  ASSERT_TRUE(client.sendText(R"({"type":"cmd","cmd":"hold","params":{}})"));
  // Only once the handler is inside the wait is the asio thread known to be busy.
  ASSERT_TRUE(pollUntil([&] { return listener.holding.load(); }));
  // False is the good result here, and true means the connection is gone. WSConnector's send has
  // it the other way round.
  EXPECT_FALSE(listener.queueText(connection, "queued while busy"));  // returns although the thread is held
  // The latch opens before the read, because the queued text can leave only when the asio thread
  // is free again.
  listener.holdAsioThread.open();
  WsTestClient::Frame frame;
  ASSERT_TRUE(client.readFrame(frame));
  EXPECT_EQ(frame.payload, "queued while busy");

  // An empty handle names no connection and is refused at once.
  EXPECT_TRUE(listener.queueText(WSListener::ConnectionHandle(), "nobody"));
  listener.stop();
  ASSERT_TRUE(client.readFrame(frame));
  ASSERT_TRUE(client.sendClose(1001));
  client.finishClose();
  listener.cleanup();
  // The handle is not empty but its connection has ended, which must give the same refusal.
  EXPECT_TRUE(listener.queueText(connection, "after the close"));
}

// A shutdown (the client's Quit) of a connection that is no longer open is no fault: one the server is
// already closing, one the peer has closed, and no connection at all each close nothing, without an
// error line; an open one is closed with 1001.
TEST_F(WSListenerTest, ShuttingDownAConnectionThatIsNoLongerOpenIsNoError) {
  const std::uint16_t port = freePort();
  TestListener listener(port, "127.0.0.1", Tls::Configured);
  ASSERT_TRUE(startListening(listener));
  WsTestClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_EQ(client.upgrade(), 101);
  ASSERT_TRUE(pollUntil([&] { return listener.opens() == 1; }));
  const WSListener::ConnectionHandle connection = listener.anyOpenConnection();

  listener.shutdown(connection);
  WsTestClient::Frame frame;
  ASSERT_TRUE(client.readFrame(frame));  // the close, not yet answered: the connection is closing
  // The steps build on each other and must keep this order: the first finds the connection
  // closing, the second lets the peer finish the close, and the third uses an empty handle.
  const std::vector<std::pair<const char*, std::function<void()>>> states = {
      {"closing", [] {}},
      {"closed by the peer's answer",
       [&] {
         ASSERT_TRUE(client.sendClose(1001));
         client.finishClose();
         // Waits until the listener itself has recorded the close. An ASSERT in here leaves only
         // the lambda, not the test.
         ASSERT_TRUE(pollUntil([&] { return listener.closes() == 1; }));
       }},
      {"no connection", [] {}},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.first);
    state.second();
    // Cleared after the step, so the search below sees the lines of this shutdown and not those of
    // the close before it.
    capture_.clear();
    listener.shutdown(std::string(state.first) == "no connection" ? WSListener::ConnectionHandle() : connection);
    for (const std::string& line : capture_.lines()) EXPECT_EQ(line.find("-ERROR]"), std::string::npos) << line;
  }
  listener.stop();
  listener.cleanup();
}

TEST_F(WSListenerTest, APeerThatKeepsItsConnectionAfterTheCloseHoldsCleanupOnlyTheGrace) {
  const std::uint16_t port = freePort();
  TestListener listener(port, "127.0.0.1", Tls::Configured);
  // Set before the start and kept short, because this test waits out the whole grace.
  listener.setShutdownGrace(std::chrono::milliseconds(200));
  ASSERT_TRUE(startListening(listener));
  WsTestClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_EQ(client.upgrade(), 101);
  ASSERT_TRUE(pollUntil([&] { return listener.opens() == 1; }));
  listener.stop();
  WsTestClient::Frame frame;
  ASSERT_TRUE(client.readFrame(frame));
  EXPECT_EQ(frame.closeCode(), 1001);
  ASSERT_TRUE(client.sendClose(1001));  // and then never reads nor drops its end
  listener.cleanup();
  // The line shows that cleanup gave up on the peer; "cleanup done" after it shows that it still
  // finished.
  EXPECT_TRUE(capture_.hasLineContaining("connections still open after the closing handshake"));
  EXPECT_TRUE(capture_.hasLineEndingWith("cleanup done"));
}

TEST_F(WSListenerTest, RefusesAPeerOutsideTheLocalHostSet) {
  const std::uint16_t port = freePort();
  TestListener listener(port, "127.0.0.1", Tls::Configured);
  ASSERT_TRUE(startListening(listener));

  WsTestClient stranger;
  // The second argument is the address the client dials from. It is a loopback address too, but
  // not one of the two the resolver gives for localhost.
  ASSERT_TRUE(stranger.connect(port, "127.0.0.2"));
  EXPECT_EQ(stranger.upgrade(), 400);  // the library's refusal of the opening handshake
  EXPECT_TRUE(pollUntil([&] {
    return capture_.hasLineContaining(
        "Connection refused from invalid address \"127.0.0.2\" because it is not localhost");
  }));
  EXPECT_TRUE(pollUntil([&] { return capture_.hasLineContaining("connection failed: 0x"); }));
  // The refusal comes before the connection opens, so onOpen is not reached.
  EXPECT_EQ(listener.opens(), 0);

  WsTestClient local;  // the server goes on serving
  ASSERT_TRUE(local.connect(port));
  EXPECT_EQ(local.upgrade(), 101);
}

// The programs that dial the listener wait for its listen: the system-ready event begins a pass at
// once, and a stop ends the pause too (passes ten minutes apart here, the first one before the event).
TEST_F(WSListenerTest, TheSystemReadyEventAndAStopEachBeginAPassAtOnce) {
  TestListener listener(freePort(), "127.0.0.1", Tls::Configured);
  // Replaces the 1 ms of the constructor. With passes this far apart, whatever happens promptly
  // below was begun by the event or the stop and not by the timer.
  listener.setPassInterval(std::chrono::minutes(10));
  listener.initialize();
  listener.start();
  // Makes sure the thread is running before the short sleep that lets its first pass go by.
  ASSERT_TRUE(pollUntil([&] { return capture_.hasLineContaining("websocket thread is running"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first pass found no event
  EXPECT_FALSE(listener.isListening());
  systemReady();
  EXPECT_TRUE(pollUntil([&] { return listener.isListening(); }));
  listener.stop();
  EXPECT_TRUE(pollUntil([&] { return capture_.hasLineContaining("websocket thread is shut down"); }));
  listener.cleanup();
}

TEST_F(WSListenerTest, ABusyPortIsReportedOnceAndTakenWhenFreed) {
  std::uint16_t port = 0;
  // Holds the port before the listener starts, so its first attempts to listen must fail.
  const int blocker = listenLoopback(1, port);
  ASSERT_GE(blocker, 0);
  TestListener listener(port, "127.0.0.1", Tls::Configured);
  listener.initialize();
  listener.start();
  systemReady();
  const std::string failure = "Failed to start listening at wss://*:" + std::to_string(port) + ": ";
  ASSERT_TRUE(pollUntil([&] { return capture_.hasLineContaining(failure); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // dozens of further failed passes
  EXPECT_FALSE(listener.isListening());
  ::close(blocker);
  ASSERT_TRUE(pollUntil([&] { return listener.isListening(); }));
  // Counted after the port was freed and taken, so the dozens of failed passes together wrote a
  // single line.
  EXPECT_EQ(countLines(capture_, failure), 1u);
  WsTestClient client;
  ASSERT_TRUE(client.connect(port));
  EXPECT_EQ(client.upgrade(), 101);
}

TEST_F(WSListenerTest, AContextWithoutCertificateFailsTheHandshake) {
  for (const Tls tls : {Tls::NotConfigured, Tls::Throws}) {
    const std::uint16_t port = freePort();
    TestListener listener(port, "127.0.0.1", tls);
    // Listening works without a certificate; the context is needed only when a peer begins the
    // handshake.
    ASSERT_TRUE(startListening(listener));
    WsTestClient client;
    // The client's connect includes the TLS handshake, so it already fails here, before any
    // upgrade.
    EXPECT_FALSE(client.connect(port));
    EXPECT_TRUE(pollUntil([&] { return capture_.hasLineContaining("connection failed: 0x"); }));
    EXPECT_EQ(listener.opens(), 0);
    // The set-up runs in the handshake of the connection it serves: once.
    EXPECT_EQ(listener.tlsFailures(), tls == Tls::Throws ? 1 : 0);
    if (tls == Tls::Throws) {
      EXPECT_TRUE(capture_.hasLineContaining("SSL_WS: Exception thrown in onTLSInit: no certificate store"));
    }
    // The second round looks for the same line and must not find the one left by the first.
    capture_.clear();
  }
}

TEST_F(WSListenerTest, BindHostFailuresAreLoggedAtTheFirstAndEverySixtiethPass) {
  // Declared before the listener, which counts into it through a pointer, so that it is destroyed
  // after it.
  std::atomic<int> lookups{0};
  TestListener listener(freePort(), "unresolvable", Tls::Configured, &lookups);
  listener.initialize();
  listener.start();
  systemReady();
  // Enough passes for three log lines: the 1st, the 61st and the 121st.
  ASSERT_TRUE(pollUntil([&] { return lookups.load() >= 125; }));
  listener.stop();
  listener.cleanup();
  // Read after cleanup, when no further pass can change it.
  const int passes = lookups.load();
  // Whole-number division gives one line per sixty passes begun: 120 passes give 119 / 60 + 1 = 2,
  // and 121 give 120 / 60 + 1 = 3.
  EXPECT_EQ(countLines(capture_, "Failed to listen on "), static_cast<std::size_t>((passes - 1) / 60 + 1)) << passes;
  EXPECT_TRUE(capture_.hasLineContaining(": resolve"));
  EXPECT_FALSE(listener.isListening());
}

TEST(WSListenerTextTest, ConnectionText) {
  // An empty handle has no object behind it and is written as address zero.
  EXPECT_EQ(WSListener::connectionText({}), "0x0");
  auto object = std::make_shared<int>(0);
  const std::string text = WSListener::connectionText(object);
  char expected[16];
  // The text holds the address cut to the width of unsigned, so with 64-bit pointers only the low
  // 32 bits appear. At most 2 + 8 characters and the end mark fit easily into 16.
  std::snprintf(expected, sizeof expected, "0x%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(object.get())));
  EXPECT_EQ(text, expected);
}

}  // namespace
