// The websocket connector against a secure websocket server of the tests: mutual TLS with the
// certificate files of the application folder, deliveries in order on one worker, sends, the link
// state and its pauses, and each way a TLS set-up or verification fails.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modules/WSConnector.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

using link_test::TestConnector;

namespace {

// Generated on first use and then shared by the tests of the program. Server and connector
// therefore hold the very same certificate and key unless a test stores others.
const TestCertificate& linkCertificate() {
  static const TestCertificate made = makeTestCertificate("TessarinClient");
  return made;
}

// Counts lines, not occurrences: the comparison yields 0 or 1 per line, so a line holding the part
// twice still adds 1.
std::size_t countLines(const LineCapture& capture, const std::string& part) {
  std::size_t count = 0;
  for (const std::string& line : capture.lines()) count += line.find(part) != std::string::npos;
  return count;
}

// Each test gets its own folder and environment with a usable certificate and key already stored;
// tests that want a failure overwrite or remove them afterwards. A connector made in a test body
// is destroyed before these members, so its environment and the line capture outlive it.
class WSConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys are set before storeFiles, which writes the two files sealed.
    link_test::useTestInstallationKeys();
    // At trace level the connector's status and connection lines reach the capture; many
    // expectations below look for exactly those lines.
    logger::get_logger("WSConnector")->set_level(logger::trace);
    environment_ = AppEnvironment::create(fileops::FilePath(folder_.path()));
    storeFiles(linkCertificate().certificatePem, linkCertificate().keyPem);
  }

  // Replaces both files at once, so a case starts from known contents whatever the case before it
  // left behind.
  void storeFiles(const std::string& certificatePem, const std::string& keyPem) {
    link_test::writeSealed(environment_->getCertFile(), certificatePem);
    link_test::writeSealed(environment_->getKeyFile(), keyPem);
  }
  // Used after a failed attempt to show that the connector deleted neither file.
  bool filesExist() const { return environment_->getCertFile().exists() && environment_->getKeyFile().exists(); }

  // A server presenting the link certificate and asking for it from its peers.
  static LinkTestServer::Tls mutualTls() {
    // One certificate plays both parts: the server presents it, and it is also what the server
    // expects of the connecting side.
    return {linkCertificate().certificatePem, linkCertificate().keyPem, linkCertificate().certificatePem};
  }

  // Polled because the state changes on the connector's own threads, some time after
  // attemptConnection has been called.
  static bool waitForStatus(TestConnector& connector, agentCommState state) {
    return pollUntil([&] { return connector.getStatus() == state; });
  }

  LineCapture capture_;
  TempFolder folder_;
  std::shared_ptr<AppEnvironment> environment_;
};

}  // namespace

TEST_F(WSConnectorTest, MutualTlsLinkDeliversConnectMessagesAndCloseInOrder) {
  LinkTestServer server(mutualTls());
  ASSERT_TRUE(server.waitListening());
  TestConnector connector(environment_, server.listenPort());

  std::mutex mutex;
  std::vector<std::string> seen;
  // Counts the callbacks running at this moment; with one worker it goes no higher than 1.
  std::atomic<int> concurrent{0};
  std::atomic<bool> overlapped{false};
  auto record = [&](const std::string& what) {
    // fetch_add returns the value before the addition, so anything but 0 means another callback is
    // still inside. The flag is only ever set, so a single overlap is remembered until the end.
    // The check comes before the lock, which would otherwise make the callbacks queue up and hide
    // an overlap.
    if (concurrent.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(what);
    }
    concurrent.fetch_sub(1);
  };
  // Returns a copy under the lock, because the test thread polls while the worker is still
  // appending.
  auto seenCopy = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  };
  connector.setConnectedCallback([&] { record("connected"); });
  connector.setMessageCallback([&](const WSConnector::MessagePtr& message) { record(message->payload); });
  connector.setClosedCallback([&] { record("closed"); });

  connector.run();
  // The connector's address text has the ws scheme even though this server speaks TLS.
  EXPECT_EQ(connector.url(), "ws://127.0.0.1:" + std::to_string(server.listenPort()));
  connector.attemptConnection();
  ASSERT_TRUE(waitForStatus(connector, CONNECTED));
  EXPECT_TRUE(capture_.hasLineContaining("connecting to ws://127.0.0.1:"));
  EXPECT_TRUE(capture_.hasLineContaining("connection opened: 0x"));

  // The test itself triggers the connected callback, and does so before the server sends anything,
  // so "connected" has to come out ahead of "m0".
  connector.notifyConnected();
  // The server may register its side later than the connector reports CONNECTED; the messages are
  // sent only once it has a connection to send them on.
  ASSERT_TRUE(pollUntil([&] { return server.opens() == 1; }));
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) server.sendAll("m" + std::to_string(i));
  // 200 messages and the "connected" entry make 201.
  ASSERT_TRUE(pollUntil([&] { return seenCopy().size() == kMessages + 1; }));

  // The same status again: no line, nothing changes.
  const std::size_t connectedLines = countLines(capture_, "agentCommState = CONNECTED");
  // Setting the state it already has must add no status line, hence the count taken just before
  // and compared just after.
  connector.setStatus(CONNECTED);
  EXPECT_EQ(countLines(capture_, "agentCommState = CONNECTED"), connectedLines);

  Json::Value value(Json::objectValue);
  value["type"] = "cmd";
  EXPECT_TRUE(connector.sendJson(value));
  ASSERT_TRUE(pollUntil([&] { return !server.received().empty(); }));
  // The frame is compact JSON followed by a line feed, and the peer receives both.
  EXPECT_EQ(server.received().front(), "{\"type\":\"cmd\"}\n");

  server.closeAll();
  ASSERT_TRUE(waitForStatus(connector, NOT_CONNECTED));
  // The state can change before the worker has run the closed callback, so its entry is waited for
  // separately: 201 entries plus "closed" make 202.
  ASSERT_TRUE(pollUntil([&] { return seenCopy().size() == kMessages + 2; }));
  const std::vector<std::string> order = seenCopy();
  EXPECT_EQ(order.front(), "connected");
  // Entry 0 is "connected", so message i stands at i + 1: "m0" at 1 and "m199" at 200, with
  // "closed" last at 201.
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(order[i + 1], "m" + std::to_string(i));
  EXPECT_EQ(order.back(), "closed");
  EXPECT_FALSE(overlapped.load());

  // After the close a send returns false. "late" is no JSON, so the failure line gives only its
  // length, 4 bytes.
  EXPECT_FALSE(connector.send("late"));
  EXPECT_TRUE(capture_.hasLineContaining("WS connection send failed for a text of 4 bytes, error message: "));
}

TEST_F(WSConnectorTest, AFrameThatCannotBeSentIsNamedByItsCommandAndId) {
  // The failure line names the frame's type, command and id; nothing else of its text.
  struct Case {
    const char* what;
    std::string frame;
    // The exact words expected between "failed for " and ", error message: ".
    std::string shown;
  };
  // A command whose own payload is again JSON text with a password in it. It becomes the payload
  // string of the outer frame, so the name and id have to be read one level down, while the inner
  // payload must stay out of the log.
  const std::string command = R"({"cmdid":"c-17","cmdname":"start_transfer","payload":"{\"password\":\"hunter2\"}",)"
                              R"("sessname":"s"})";
  Json::Value remote(Json::objectValue);
  remote["type"] = "rmtcmd";
  remote["payload"] = command;
  const Case cases[] = {
      {"a remote command", WSConnector::toJsonText(remote), R"("rmtcmd" frame, command "start_transfer", id "c-17")"},
      {"the launcher's request", R"({"cmd":"interactive_request","params":"token=hunter2","type":"cmd"})",
       R"("cmd" frame, command "interactive_request")"},
      {"a frame with an id of its own", R"({"type":"ack","id":"a-1","secret":"hunter2"})", R"("ack" frame, id "a-1")"},
      {"no type", R"({"password":"hunter2"})", "a frame without a type"},
      {"a payload that is no command", R"({"type":"rmtcmd","payload":"hunter2"})", R"("rmtcmd" frame)"},
      {"a name with a line break", R"({"type":"x\nforged hunter2 line"})", R"("x\nforged hunter2 line" frame)"},
      {"no JSON", "late hunter2", "a text of 12 bytes"},
  };
  // The port is never dialled: the test does not call attemptConnection, so each send fails for
  // want of a connection.
  TestConnector connector(environment_, 1);
  connector.run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so the counts below belong to this one send.
    capture_.clear();
    EXPECT_FALSE(connector.send(c.frame));
    EXPECT_EQ(countLines(capture_, "WS connection send failed for " + c.shown + ", error message: "), 1u);
    // The secret may appear only where it is part of the type itself, as in the line-break case,
    // which expects one line. There the break is shown as a backslash and an n, so the type cannot
    // start a log line of its own.
    EXPECT_EQ(countLines(capture_, "hunter2"), c.shown.find("hunter2") == std::string::npos ? 0u : 1u);
  }

  // Nothing open: disconnect logs its line and closes nothing.
  connector.disconnect();
  EXPECT_TRUE(capture_.hasLineContaining("disconnecting..."));
  EXPECT_FALSE(capture_.hasLineContaining("closing connection..."));
}

TEST_F(WSConnectorTest, SecondStartOfTheIoServiceThrows) {
  TestConnector connector(environment_, 10001);
  // The endpoint is set up directly instead of through run, so that both calls of startConnection
  // are the test's own.
  connector.initEndpoint();
  EXPECT_EQ(connector.url(), "ws://127.0.0.1:10001");
  connector.startConnection();
  try {
    connector.startConnection();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 tests for a prefix. The rest of the text comes from the library and is
    // not compared.
    EXPECT_EQ(std::string(e.what()).rfind("failed to initialize boost.asio: ", 0), 0u) << e.what();
  }
}

TEST_F(WSConnectorTest, StatusChangesEndAPauseAndTheStopFlagSkipsIt) {
  TestConnector connector(environment_, 10001);
  // The pause runs on a thread of its own, since the change that ends it has to come from this
  // one.
  auto pause = std::async(std::launch::async, [&] { return connector.pauseBeforeRetry(); });
  // The pause ends when the status changes (whenever the change lands, before or during the wait).
  connector.setStatus(CONNECTING);
  EXPECT_EQ(pause.get(), AsyncTimer::Cancelled);
  EXPECT_TRUE(capture_.hasLineContaining("agentCommState = CONNECTING"));

  // With the flag set beforehand, the pause gives Cancelled on the calling thread without any
  // status change to wake it.
  connector.setStopRequested(true);
  EXPECT_EQ(connector.pauseBeforeRetry(), AsyncTimer::Cancelled);
  // A stop that ended the pause before a retry: nothing is dialled.
  connector.setStatus(FAILED_NOT_CONNECTED);
  connector.attemptConnection();
  // The state was set to FAILED_NOT_CONNECTED just before the attempt; finding it unchanged shows
  // that no attempt began.
  EXPECT_EQ(connector.getStatus(), FAILED_NOT_CONNECTED);
  EXPECT_EQ(agentCommStateName(6), "SESSION_IN_PROGRESS");
  EXPECT_EQ(agentCommStateName(7), "UNKNOWN");
}

// The server's certificate decides; nothing on the connector's side is removed.
TEST_F(WSConnectorTest, ServerCertificatesThatDoNotVerifyFailTheAttempt) {
  // It has the same name as the link's certificate but a key of its own, so a matching name must
  // not be enough.
  const TestCertificate foreign = makeTestCertificate("TessarinClient");
  const TestCertificate expired = makeTestCertificate("TessarinClient", nullptr, "", false, -1);
  struct Case {
    const char* name;
    const TestCertificate* presented;  // by the server
    const TestCertificate* stored;     // in the connector's files
    const char* line;
  };
  // The foreign case stores a different certificate from the one presented. The expired case
  // stores the very certificate that is presented, so a mismatch cannot be what fails it.
  const Case cases[] = {
      {"foreign self-signed", &foreign, &linkCertificate(), "SSL Error: verification failed with error: 18"},
      {"expired", &expired, &expired, "SSL Error: Certificate expired.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    storeFiles(c.stored->certificatePem, c.stored->keyPem);
    LinkTestServer server({c.presented->certificatePem, c.presented->keyPem, ""});
    ASSERT_TRUE(server.waitListening());
    TestConnector connector(environment_, server.listenPort());
    connector.run();
    connector.attemptConnection();
    ASSERT_TRUE(waitForStatus(connector, FAILED_NOT_CONNECTED));
    EXPECT_TRUE(capture_.hasLineContaining(c.line));
    // The connector gives up during verification, before a websocket opens on the server.
    EXPECT_EQ(server.opens(), 0);
    EXPECT_TRUE(filesExist());
    // A server that fails verification is not a fault of the stored files, so no analytics event
    // is recorded.
    EXPECT_TRUE(connector.reporter()->events().empty());
  }
}

// A first start: the transfer client has not written the link's certificate yet (one file or both
// still missing). The attempt fails quietly, nothing is reported (no warning, no error, no analytics
// event), and the attempt after the client has written them links.
TEST_F(WSConnectorTest, CertificateFilesNotYetWrittenAreWaitedForWithoutAReport) {
  LinkTestServer server(mutualTls());
  ASSERT_TRUE(server.waitListening());
  TestConnector connector(environment_, server.listenPort());
  connector.run();
  // Lines of this second logger are captured as well, so the level check below covers them too.
  logger::get_logger("WSCryptography")->set_level(logger::trace);

  struct Case {
    const char* name;
    bool certificate;
    bool key;
  };
  const Case cases[] = {{"neither file", false, false}, {"the key alone", false, true}, {"the certificate alone", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written first and then removed as the case asks, so no case depends on what
    // the one before it removed.
    storeFiles(linkCertificate().certificatePem, linkCertificate().keyPem);
    if (!c.certificate) std::filesystem::remove(environment_->getCertFile().getUtf8String());
    if (!c.key) std::filesystem::remove(environment_->getKeyFile().getUtf8String());
    capture_.clear();
    // The case before ended in FAILED_NOT_CONNECTED. Without this reset the wait below could be
    // met by that old state.
    connector.setStatus(NOT_CONNECTED);
    connector.attemptConnection();
    ASSERT_TRUE(waitForStatus(connector, FAILED_NOT_CONNECTED));
    const auto levels = capture_.levels();
    const auto lines = capture_.lines();
    // A higher number means a less severe level, so each line must be milder than a warning.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_GT(levels[i], logger::warning) << lines[i];
    EXPECT_TRUE(capture_.hasLineContaining("the link's certificate is not written yet"));
    EXPECT_TRUE(connector.reporter()->events().empty());
  }

  storeFiles(linkCertificate().certificatePem, linkCertificate().keyPem);
  // The same connector links after three failed attempts, so these failures leave nothing behind
  // that blocks it.
  connector.attemptConnection();
  ASSERT_TRUE(waitForStatus(connector, CONNECTED));
  EXPECT_TRUE(pollUntil([&] { return server.opens() == 1; }));
  EXPECT_TRUE(connector.reporter()->events().empty());
}

// Files that cannot be used fail the attempt with one report; they stay for the transfer client to
// repair, and the next attempt reads them again.
TEST_F(WSConnectorTest, UnusableCertificateFilesAreReportedKeptAndReadAgain) {
  LinkTestServer server(mutualTls());
  ASSERT_TRUE(server.waitListening());
  TestConnector connector(environment_, server.listenPort());
  connector.run();

  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    // Text expected in the exception line; it tells which of the two files was refused.
    const char* names;
  };
  // Each case spoils one file and keeps the other good, so the two steps fail separately.
  const Case cases[] = {
      {"empty certificate", "", linkCertificate().keyPem, "use_certificate"},
      {"garbage key", linkCertificate().certificatePem, "not a key", "use_private_key"},
  };
  // Running total over the cases: they share one connector, whose reporter keeps its events.
  std::size_t reports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.clear();
    storeFiles(c.certificate, c.key);
    connector.setStatus(NOT_CONNECTED);
    connector.attemptConnection();
    ASSERT_TRUE(waitForStatus(connector, FAILED_NOT_CONNECTED));
    EXPECT_TRUE(capture_.hasLineContaining("Exception thrown in onTLSInit: "));
    EXPECT_TRUE(capture_.hasLineContaining(c.names));
    EXPECT_TRUE(filesExist());
    const auto events = connector.reporter()->events();
    // Exactly one more event per failed attempt. The check stops the test on a mismatch, before
    // back() is read.
    ASSERT_EQ(events.size(), ++reports);
    EXPECT_EQ(events.back().category, "Tessarin App");
    EXPECT_EQ(events.back().action, "ssl-local-websocket-auto-corrected");
    EXPECT_EQ(events.back().label, WSConnector::kCertificateLabel);
    EXPECT_EQ(events.back().value, -1);
  }
  EXPECT_EQ(connector.analyticsUrlAsked(), "http://127.0.0.1:9/analytics");

  // A file sealed for another installation or name reads as nothing, like an empty one.
  link_test::writeSealed(fileops::FilePath(folder_.file("other.pem")), linkCertificate().certificatePem);
  // The contents are valid but were sealed under the name other.pem; the rename puts them in place
  // of the certificate file without sealing them again.
  std::filesystem::rename(folder_.file("other.pem"), environment_->getCertFile().getUtf8String());
  connector.attemptConnection();
  ASSERT_TRUE(waitForStatus(connector, FAILED_NOT_CONNECTED));
  EXPECT_EQ(connector.reporter()->events().size(), ++reports);

  storeFiles(linkCertificate().certificatePem, linkCertificate().keyPem);
  connector.attemptConnection();
  ASSERT_TRUE(waitForStatus(connector, CONNECTED));
  // The server's open handler may run just after the connector has seen the handshake's answer.
  EXPECT_TRUE(pollUntil([&] { return server.opens() == 1; }));
  // The attempt that succeeds adds no report.
  EXPECT_EQ(connector.reporter()->events().size(), reports);
}
