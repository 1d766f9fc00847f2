// The client's local websocket server in a module set of its own (configuration, command channel,
// session registry, the server, the transfer bus) under the client's controller, reached by the
// project's connector with a test dispatcher and by a raw TLS websocket client: sessions, ordered
// commands, mutual TLS, certificate repair, closes and shutdown. Analytics go to a fake reporter.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/ProcessControllerServer.h"
#include "client/WSAppListener.h"
#include "common/AppPathConfigurator.h"
#include "config/JsonConfig.h"
#include "modules/Command.h"
#include "modules/LocalCertificateFiles.h"
#include "modules/LocalLinkPort.h"
#include "modules/RemoteCmdChannel.h"
#include "modules/Session.h"
#include "modules/SessionController.h"
#include "modules/TransferTMPIEventBus.h"
#include "modules/WSConnectorMessageDispatcher.h"
#include "modules/base/ServiceContainer.h"
#include "tests/client/LinkPeer.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/WsTestClient.h"
#include "tests/support/LineCapture.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PemObjects.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PortSquatter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

using link_test::FakeReporter;
using link_test::LinkPeer;
using link_test::TestConnector;

namespace {

std::uint16_t freePort() {
  std::uint16_t port = 0;
  ::close(listenLoopback(1, port));
  return port;
}

// The session registry, counting the server's removals (the counts outlive the module).
struct RegistryCalls {
  std::atomic<int> removes{0};
  std::atomic<int> removeAlls{0};
  std::atomic<int> leftAfterRemoveAll{-1};
};

class CountingSessions : public SessionController {
 public:
  explicit CountingSessions(RegistryCalls& calls) : SessionController(Session::factory()), calls_(calls) {}
  void removeSession(const SessionId& id) override {
    ++calls_.removes;
    SessionController::removeSession(id);
  }
  void removeAllSessions() override {
    ++calls_.removeAlls;
    SessionController::removeAllSessions();
    calls_.leftAfterRemoveAll = static_cast<int>(findSessionsByName("TessarinUser").size());
  }

 private:
  RegistryCalls& calls_;
};

template <typename I, typename M>
client::ModuleMaker registered(std::function<M*()> make) {
  return [make](const client::ModuleContext&) {
    client::CreatedModule created;
    M* module = make();
    created.module.reset(module);
    created.registerInContainer = [module] { ServiceContainer::registerInstance<I>(module); };
    return created;
  };
}

class WSAppListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_test::useTestInstallationKeys();
    port_ = freePort();
    std::ofstream(folder_.file("TessarinClient.json")) << "{\"api-port\": " << port_ << "}";
    environment_ = AppEnvironment::create(fileops::FilePath(folder_.path()));

    const std::string base = folder_.path();
    std::vector<client::ModuleMaker> modules = {
        registered<AppPathConfigurator, AppPathConfigurator>(
            [base] { return new AppPathConfigurator(fileops::FilePath(base)); }),
        registered<IJsonConfig, JsonConfig>(
            [base] { return new JsonConfig(fileops::FilePath(base + "/TessarinClient.json")); }),
        registered<IRemoteCmdChannel, RemoteCmdChannel>([] { return new RemoteCmdChannel(); }),
        registered<ISessionController, CountingSessions>([this] { return new CountingSessions(calls_); }),
        [this](const client::ModuleContext&) {
          client::CreatedModule created;
          created.module.reset(new client::WSAppListener([this](const std::string& url) {
            analyticsUrl_ = url;
            return reporter_;
          }));
          return created;
        },
        registered<IAppTransferEventBroker, TransferTMPIEventBus>([] { return new TransferTMPIEventBus(); }),
    };
    controller_ = std::make_unique<client::ProcessControllerServer>("TessarinClient", std::move(modules),
                                                                      client::TransferLibraryHooks{});
    controller_->setCurrentAppBasePath(fileops::FilePath(base));
    ASSERT_EQ(controller_->initialize(), 0);
    // After the configuration has set every logger's level.
    for (const char* name : {"WSAppListener", "CmdChannel", "WSConnector"}) logger::get_logger(name)->set_level(logger::trace);
    ASSERT_EQ(controller_->start(), 0);
    ASSERT_TRUE(pollUntil([&] { return capture_.hasLineContaining("accepting connections at wss://*:"); }));
  }
  void TearDown() override {
    if (controller_) controller_->finalize();
  }

  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& event : reporter_->events()) out.push_back(event.label);
    return out;
  }
  std::size_t countLines(const std::string& part) const {
    std::size_t count = 0;
    for (const std::string& line : capture_.lines()) count += line.find(part) != std::string::npos;
    return count;
  }
  bool waitForLines(const std::string& part, std::size_t count) {
    return pollUntil([&] { return countLines(part) >= count; });
  }
  // The pair the server wrote, as PEM.
  LocalCertificatePair serverFiles() const { return LocalCertificateFiles(environment_).readOnce(); }

  LineCapture capture_;
  TempFolder folder_;
  std::uint16_t port_ = 0;
  std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  std::string analyticsUrl_;
  RegistryCalls calls_;
  std::unique_ptr<client::ProcessControllerServer> controller_;
};

}  // namespace

TEST_F(WSAppListenerTest, PeerBeginsASessionAndItsCommandsArriveInOrderUntilTheStop) {
  std::mutex mutex;
  std::vector<std::string> sessionNames;
  ServiceContainer::resolve<IRemoteCmdChannel>()->registerCommandHandler(
      "probe", [&](std::shared_ptr<CommandRequest> request) {
        std::lock_guard<std::mutex> lock(mutex);
        sessionNames.push_back(request->getSessionName());
      });

  // The server made its certificate when it began to accept: a first pair, which corrects nothing.
  EXPECT_EQ(labels(), std::vector<std::string>{});
  LinkPeer peer(environment_, port_);
  ASSERT_TRUE(peer.connect());

  peer.beginSession();  // posted before the worker runs
  peer.start();
  ASSERT_TRUE(peer.waitSession());
  EXPECT_EQ(peer.states(), (std::vector<std::string>{"begun"}));
  EXPECT_EQ(peer.sessionId().size(), 36u);
  ASSERT_FALSE(peer.sent().empty());
  EXPECT_NE(peer.sent()[0].find("\"_sid\":\"\""), std::string::npos) << peer.sent()[0];
  const auto users = ServiceContainer::resolve<ISessionController>()->findSessionsByName("TessarinUser");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]->id().toString(), peer.sessionId());

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    CommandRequest request;
    request.setCommandName("probe");
    ids.push_back(request.getCommandId());
    AgentCommand command("rmtcmd");
    command.setParam("payload", request.toJson());
    peer.post(command);
  }
  peer.stop();
  peer.post(AgentCommand("end_session"));  // after the stop: never sent
  ASSERT_EQ(peer.sent().size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(peer.sent()[i + 1].find("\"_sid\":\"" + peer.sessionId()), std::string::npos);

  ASSERT_TRUE(waitForLines("Call the command handler for command [id:", 3));
  std::vector<std::string> order;
  for (const std::string& line : capture_.lines())
    for (const std::string& id : ids)
      if (line.find("Call the command handler for command [id:" + id) != std::string::npos) order.push_back(id);
  EXPECT_EQ(order, ids);
  ASSERT_TRUE(pollUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return sessionNames.size() == 3;
  }));
  for (const std::string& name : sessionNames) EXPECT_EQ(name, "TessarinUser");
  EXPECT_EQ(ServiceContainer::resolve<ISessionController>()->findSessionsByName("TessarinUser").size(), 1u);
}

TEST_F(WSAppListenerTest, PeersWithoutTheClientsCertificateFailTheHandshake) {
  const LocalCertificatePair files = serverFiles();
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
  };
  const TestCertificate foreign = makeTestCertificate("TessarinApp");
  const Case cases[] = {
      {"no client certificate", "", ""},
      {"foreign self-signed", foreign.certificatePem, foreign.keyPem},
      {"the client's own", files.certificatePem, files.keyPem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestClient raw;
    if (!c.certificate.empty()) raw.useCertificate(c.certificate, c.key);
    const bool served = raw.connect(port_) && raw.upgrade() == 101;
    EXPECT_EQ(served, std::string(c.name) == "the client's own");
  }

  // Bound on 127.0.0.1 alone: another loopback address has nothing listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(port_);
  ::inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  ::close(fd);

  // The connector with a foreign pair: the server's certificate does not verify against it.
  TempFolder otherFolder;
  const auto otherEnvironment = AppEnvironment::create(fileops::FilePath(otherFolder.path()));
  link_test::writeSealed(otherEnvironment->getCertFile(), foreign.certificatePem);
  link_test::writeSealed(otherEnvironment->getKeyFile(), foreign.keyPem);
  LinkPeer stranger(otherEnvironment, port_);
  EXPECT_FALSE(stranger.connect());
  EXPECT_TRUE(capture_.hasLineContaining("SSL Error: verification failed with error: 18"));
}

// The server repairs the files in the handshake of the connection that finds them broken. The
// connector reads them before it dials, so the attempt that read them broken fails and the one after
// the repair succeeds.
TEST_F(WSAppListenerTest, BrokenCertificateFilesAreRepairedByTheServer) {
  LinkPeer peer(environment_, port_);
  // One attempt that fails on the broken files, while the server repairs them for the next one.
  const auto failedAttempt = [&](std::size_t events) {
    if (peer.connector->getStatus() == CONNECTED) {
      peer.connector->disconnect();
      pollUntil([&] { return peer.connector->getStatus() == NOT_CONNECTED; });
    }
    EXPECT_FALSE(peer.connect());
    EXPECT_TRUE(pollUntil([&] { return reporter_->events().size() == events; }));
  };
  const auto reconnectAfterRepair = [&](std::size_t events) {
    failedAttempt(events);
    EXPECT_TRUE(pollUntil([&] {
      const LocalCertificatePair files = serverFiles();
      return LocalCertificateFiles::matches(files.certificatePem, files.keyPem);
    }));
    EXPECT_TRUE(peer.connect());
  };
  ASSERT_TRUE(peer.connect());
  const LocalCertificatePair first = serverFiles();

  // key.pem alone deleted: both made anew.
  std::filesystem::remove(environment_->getKeyFile().getUtf8String());
  reconnectAfterRepair(1);
  const LocalCertificatePair second = serverFiles();
  EXPECT_NE(second.certificatePem, first.certificatePem);
  EXPECT_EQ(countLines("SSL_WS: Creating new certs"), 2u);

  // Garbage in both files (a copy from another machine reads the same): replaced.
  std::ofstream(environment_->getCertFile().getUtf8String()) << "garbage";
  std::ofstream(environment_->getKeyFile().getUtf8String()) << "garbage";
  reconnectAfterRepair(2);
  EXPECT_NE(serverFiles().certificatePem, second.certificatePem);

  // A key that cannot be written (a folder in its place): the designed lines, what is there removed,
  // and the next preparation starts over.
  const std::string keyPath = environment_->getKeyFile().getUtf8String();
  std::filesystem::remove(keyPath);
  std::filesystem::create_directory(keyPath);
  failedAttempt(4);
  EXPECT_FALSE(std::filesystem::exists(keyPath));
  EXPECT_FALSE(environment_->getCertFile().exists());
  reconnectAfterRepair(4);  // the pair made after the server's own deletion is no new report
  EXPECT_TRUE(capture_.hasLineContaining("SSL_WS: use_private_key error: "));
  EXPECT_TRUE(capture_.hasLineContaining("SSL_WS: use_certificate_chain error: 0, message: "));
  EXPECT_TRUE(capture_.hasLineContaining("SSL_WS: add_certificate_authority error: 0, message: "));
  EXPECT_TRUE(capture_.hasLineContaining("SSL_WS: Private key or cert file cannot be read. Deleting certs"));
  EXPECT_EQ(labels(), (std::vector<std::string>{"SSL Cert/Key regenerated", "SSL Cert/Key regenerated",
                                                "SSL Cert/Key regenerated", "SSL Cert/Key deleted"}));
  EXPECT_EQ(analyticsUrl_, ServiceContainer::resolve<IJsonConfig>()->getAnalyticsUrl());
  for (const auto& event : reporter_->events()) {
    EXPECT_EQ(event.category, "Tessarin App");
    EXPECT_EQ(event.action, "ssl-local-websocket-auto-corrected");
    EXPECT_EQ(event.value, -1);
  }
}

// The server takes its identity in each connection's own handshake, not when it prepared for that
// connection (right after accepting the one before): key.pem removed just before a connection is
// repaired for that very connection, which is served the new certificate and trusted with it alone,
// so the old pair is refused at once.
TEST_F(WSAppListenerTest, AHandshakeServesAndTrustsThePairRepairedForIt) {
  const auto pemOf = [](const std::string& text) { return test_pem::certificatePem(test_pem::readCertificate(text).get()); };
  const LocalCertificatePair old = serverFiles();
  WsTestClient before;
  before.useCertificate(old.certificatePem, old.keyPem);
  ASSERT_TRUE(before.connect(port_));
  ASSERT_EQ(before.upgrade(), 101);
  EXPECT_EQ(before.peerCertificatePem(), pemOf(old.certificatePem));

  std::filesystem::remove(environment_->getKeyFile().getUtf8String());
  WsTestClient stale;
  stale.useCertificate(old.certificatePem, old.keyPem);
  const bool staleServed = stale.connect(port_) && stale.upgrade() == 101;
  EXPECT_FALSE(staleServed);
  const LocalCertificatePair repaired = serverFiles();
  ASSERT_TRUE(LocalCertificateFiles::matches(repaired.certificatePem, repaired.keyPem));
  EXPECT_NE(pemOf(repaired.certificatePem), pemOf(old.certificatePem));
  EXPECT_EQ(stale.peerCertificatePem(), pemOf(repaired.certificatePem));

  WsTestClient fresh;
  fresh.useCertificate(repaired.certificatePem, repaired.keyPem);
  ASSERT_TRUE(fresh.connect(port_));
  EXPECT_EQ(fresh.upgrade(), 101);
  EXPECT_EQ(fresh.peerCertificatePem(), pemOf(repaired.certificatePem));
  EXPECT_EQ(labels(), (std::vector<std::string>{"SSL Cert/Key regenerated"}));
}

// TLS 1.2 at least, forward-secret suites only: a peer offering only TLS 1.1, or TLS 1.2 with only
// static-RSA key exchange, is refused by the server's alert in the handshake; the same peer is served
// with an ECDHE suite or TLS 1.3.
TEST_F(WSAppListenerTest, OnlyTls12OrLaterWithForwardSecretSuitesIsServed) {
  const LocalCertificatePair files = serverFiles();
  struct Case {
    const char* name;
    int maxVersion;
    const char* ciphers;
    int refusal;
  };
  const Case cases[] = {
      {"TLS 1.1 only", TLS1_1_VERSION, "", SSL_R_TLSV1_ALERT_PROTOCOL_VERSION},
      {"static RSA only", TLS1_2_VERSION, "AES256-GCM-SHA384:AES256-SHA256:AES256-SHA:AES128-GCM-SHA256:AES128-SHA256:AES128-SHA",
       SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE},
      {"TLS 1.2 with ECDHE", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", 0},
      {"TLS 1.3", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestClient raw;
    raw.useCertificate(files.certificatePem, files.keyPem);
    if (c.maxVersion != 0) raw.offer(c.maxVersion, c.ciphers);
    const bool served = raw.connect(port_) && raw.upgrade() == 101;
    EXPECT_EQ(served, c.refusal == 0);
    EXPECT_EQ(raw.handshakeFailure(), c.refusal);
  }
}

TEST_F(WSAppListenerTest, ClosesEndTheirSessionsAndShutdownSaysGoingAway) {
  {
    LinkPeer first(environment_, port_);
    ASSERT_TRUE(first.connect());
    first.connector->disconnect();
    ASSERT_TRUE(waitForLines("connection closed: 0x", 1));
  }
  EXPECT_EQ(calls_.removes.load(), 0);  // no session, no registry call

  const LocalCertificatePair files = serverFiles();
  WsTestClient raw[2];
  for (WsTestClient& client : raw) {
    client.useCertificate(files.certificatePem, files.keyPem);
    ASSERT_TRUE(client.connect(port_));
    ASSERT_EQ(client.upgrade(), 101);
    ASSERT_TRUE(client.sendText(R"({"type":"cmd","cmd":"begin_session","params":{"session_name":"TessarinUser"},"_sid":""})"));
    WsTestClient::Frame frame;
    ASSERT_TRUE(client.readFrame(frame));
    EXPECT_NE(frame.payload.find("\"state\":\"begun\""), std::string::npos) << frame.payload;
  }
  auto* registry = ServiceContainer::resolve<ISessionController>();
  EXPECT_EQ(registry->findSessionsByName("TessarinUser").size(), 2u);

  // A closing peer takes its session with it.
  raw[0].sendClose(1000);
  raw[0].finishClose();
  ASSERT_TRUE(pollUntil([&] { return calls_.removes.load() == 1; }));
  EXPECT_EQ(registry->findSessionsByName("TessarinUser").size(), 1u);

  auto finalized = std::async(std::launch::async, [&] { return controller_->finalize(); });
  WsTestClient::Frame close;
  ASSERT_TRUE(raw[1].readFrame(close));
  EXPECT_EQ(close.opcode, 0x8);
  EXPECT_EQ(close.closeCode(), 1001);
  EXPECT_EQ(close.closeReason(), "shutting down");
  raw[1].sendClose(1001);
  raw[1].finishClose();
  EXPECT_EQ(finalized.get(), 0);
  EXPECT_GE(calls_.removeAlls.load(), 1);
  EXPECT_EQ(calls_.leftAfterRemoveAll.load(), 0);
  EXPECT_TRUE(capture_.hasLineContaining("conns size: 1"));
  controller_.reset();
}

TEST_F(WSAppListenerTest, ASecondClientThatCannotBindSaysThePortBelongsToAnotherSession) {
  // This server holds the port; a second one of another session tries the same port.
  WSConnectionValidator::Resolver local = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
  client::WSAppListener second([this](const std::string&) { return reporter_; }, local);
  second.initialize();
  for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(second.listen());
  EXPECT_EQ(countLines("belongs to another session"), 1u);
  second.stop();
  second.cleanup();
}


// The configured port is held: by another user's program, the client listens on a free port of its
// own and publishes it in the application folder; by a program of this user, it keeps trying the
// configured port (a user has one client) and publishes nothing.
// A first start makes its pair while the rest of the program starts: from initialize on, before the
// system-ready event lets it listen; not reported (nothing was there to correct).
TEST(WSAppListenerPair, AFirstStartMakesThePairBeforeTheSystemIsReady) {
  link_test::useTestInstallationKeys();
  TempFolder folder;
  std::ofstream(folder.file("TessarinClient.json")) << "{\"api-port\": " << freePort() << "}";
  AppPathConfigurator paths{fileops::FilePath(folder.path())};
  JsonConfig config{fileops::FilePath(folder.file("TessarinClient.json"))};
  ASSERT_TRUE(config.load());
  ServiceContainer::registerInstance<AppPathConfigurator>(&paths);
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  auto reporter = std::make_shared<FakeReporter>();
  const auto environment = AppEnvironment::create(fileops::FilePath(folder.path()));
  {
    client::WSAppListener listener([reporter](const std::string&) { return reporter; });
    listener.initialize();
    EXPECT_TRUE(pollUntil([&] {
      const LocalCertificatePair pair = LocalCertificateFiles(environment).readOnce();
      return LocalCertificateFiles::matches(pair.certificatePem, pair.keyPem);
    }));
    EXPECT_FALSE(listener.isListening());
    listener.cleanup();
  }
  ServiceContainer::clear();
  EXPECT_EQ(reporter->events().size(), 0u);  // a first pair corrects nothing
}

// Another user's program holds the configured port, in each form a socket can hold it: where the bind
// fails, the client listens on a free port of its own, publishes it in the application folder, and
// this user's peer links there at the first pass; a form that keeps no bind out leaves the client
// the configured port. A socket of this user on the port keeps the client trying the configured port
// (a user has one client) and publishes nothing.
TEST(WSAppListenerPort, AnotherUsersSocketInAnyFormGivesAPortOfItsOwnAndThisUsersKeepsThePort) {
  link_test::useTestInstallationKeys();
  const struct {
    int form;    // a PortSquatter form, or -1: this user's own listener
    bool moves;  // the client takes a port of its own
  } cases[] = {
      {PortSquatter::BoundV4, true},          {PortSquatter::ListeningV4, true},
      {PortSquatter::ConnectedV4, true},      {PortSquatter::TimeWaitV4, true},
      {PortSquatter::UdpV4, false},           {PortSquatter::BoundV6Loopback, false},
      {PortSquatter::ListeningV6Loopback, false}, {PortSquatter::BoundV4Mapped, true},
      {PortSquatter::ListeningV6Any, true},   {-1, false},
  };
  // One row; its failed assertion ends only that row.
  const auto row = [](int form, bool moves) {
    const bool otherUser = form >= 0;
    LineCapture capture;
    TempFolder folder;
    std::uint16_t configured = 0;
    int ownHolder = -1;
    std::unique_ptr<PortSquatter> otherHolder;
    struct Closing {
      int fd = -1;
      ~Closing() {
        ServiceContainer::clear();
        if (fd >= 0) ::close(fd);
      }
    } closing;
    if (otherUser) {
      otherHolder = PortSquatter::onFreePort(static_cast<PortSquatter::Form>(form), configured);
      ASSERT_TRUE(otherHolder);
    } else {
      ownHolder = listenLoopback(1, configured);
      closing.fd = ownHolder;
    }
    std::ofstream(folder.file("TessarinClient.json")) << "{\"api-port\": " << configured << "}";
    AppPathConfigurator paths{fileops::FilePath(folder.path())};
    JsonConfig config{fileops::FilePath(folder.file("TessarinClient.json"))};
    ASSERT_TRUE(config.load());
    SessionController sessions(Session::factory());
    RemoteCmdChannel channel;
    ServiceContainer::registerInstance<AppPathConfigurator>(&paths);
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    ServiceContainer::registerInstance<ISessionController>(&sessions);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    auto reporter = std::make_shared<FakeReporter>();
    const auto environment = AppEnvironment::create(fileops::FilePath(folder.path()));
    {
      client::WSAppListener listener([reporter](const std::string&) { return reporter; },
                                     [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
      listener.initialize();
      listener.start();
      listener.onSystemReady();
      if (otherUser) {
        ASSERT_TRUE(pollUntil([&] { return listener.isListening(); })) << capture.lines().back();
        EXPECT_EQ(listener.port() != configured, moves);
        EXPECT_TRUE(pollUntil([&] { return link_port::read(*environment, configured) == listener.port(); }));
        EXPECT_EQ(capture.hasLineContaining("is held by another user's program: listening on a port of this session's own"),
                  moves);
        EXPECT_FALSE(capture.hasLineContaining("belongs to another session"));
        // This user's peer finds the client where it published.
        LinkPeer peer(environment, configured);
        EXPECT_TRUE(peer.connect());
      } else {
        ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("belongs to another session"); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few passes more
        EXPECT_FALSE(listener.isListening());
        EXPECT_EQ(listener.port(), configured);
        EXPECT_FALSE(std::filesystem::exists(link_port::filePath(*environment)));
      }
      listener.stop();
      listener.cleanup();
    }
  };
  for (const auto& c : cases) {
    const bool otherUser = c.form >= 0;
    SCOPED_TRACE(otherUser ? PortSquatter::name(static_cast<PortSquatter::Form>(c.form)) : "this user's listener");
    if (otherUser && !PortSquatter::possible()) continue;  // another user's socket needs root to be had
    row(c.form, c.moves);
  }
}
