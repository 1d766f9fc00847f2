// The messaging provider module over real sessions: browser sessions on fake connections, PubNub
// sessions against the stand-in, the fake browser server, an agent link that hands over interactive
// requests, and a notifier that records the user commands.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/FilePath.h"
#include "messaging/MessagingSessionService.h"
#include "messaging/MsgProvider.h"
#include "modules/WSAgentInterface.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "tests/messaging/FakeBrowserConnection.h"
#include "tests/messaging/FakeBrowserListener.h"
#include "tests/messaging/SessionFixtures.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/PubNubStandIn.h"
#include "tests/support/RecordingEventNotifier.h"
#include "tests/support/TempFolder.h"

using MessagingService::SessionMessage;
using Kind = PubNubStandIn::Kind;
using std::chrono::seconds;
using namespace session_test;

namespace {

// The agent link, keeping its interactive-request callback for the test to call.
class CapturingAgent : public WSAgentInterface {
 public:
  explicit CapturingAgent(const std::string& folder) : WSAgentInterface(fileops::FilePath(folder)) {}
  void setInteractiveRequestCallback(InteractiveRequestCallback callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
  }
  void clearInteractiveRequestCallback() override { setInteractiveRequestCallback(nullptr); }
  // An interactive request with this decoded payload; false when no callback is set.
  bool deliver(const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!callback_) return false;
    callback_(payload);
    return true;
  }

 private:
  std::mutex mutex_;
  InteractiveRequestCallback callback_;
};

class MsgProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"MsgProvider", "MessagingSessionService", "PubNubSession", "WebSocketSession"})
      logger::get_logger(name)->set_level(logger::trace);
    agent_ = std::make_unique<CapturingAgent>(folder_.path());
    ServiceContainer::registerInstance<IEventNotifier>(&notifier_);
    ServiceContainer::registerInstance<IBrowserListener>(&listener_);
    ServiceContainer::registerInstance<WSAgentInterface>(agent_.get());
    provider_ = std::make_unique<MsgProvider>();
    provider_->registerInContainer();
    provider_->initialize();
    provider_->start();
    provider_->subscribe("upload", uploads_.handler());
  }
  void TearDown() override {
    if (provider_) provider_->stop();
    provider_.reset();
    agent_.reset();
    ServiceContainer::clear();
  }

  // A verified browser connection for `id`.
  std::shared_ptr<FakeBrowserConnection> browse(const std::string& id, Json::Value info = Json::Value()) {
    auto connection = std::make_shared<FakeBrowserConnection>(id, info.isNull() ? browserInfo(id) : info);
    EXPECT_TRUE(listener_.verify(connection));
    return connection;
  }
  static bool frame(FakeBrowserConnection& connection, const messaging::message& request) {
    return connection.frame(text(encrypted(request).to_json()));
  }
  bool pubNub(const std::string& id) { return agent_->deliver(text(pubNubConfig(standIn_.serviceUrl(), id))); }
  const MessagingService::MessagingSessionService& service() const { return *provider_->service(); }
  std::vector<UserCommandMessage> timeouts() const {
    std::vector<UserCommandMessage> found;
    for (const auto& m : notifier_.messages())
      if (m.getUserCommandType() == SESSION_TIMEOUT) found.push_back(m);
    return found;
  }

  LineCapture capture_;
  TempFolder folder_;
  PubNubStandIn standIn_{seconds(30)};
  RecordingEventNotifier notifier_;
  FakeBrowserListener listener_;
  std::unique_ptr<CapturingAgent> agent_;
  Received uploads_;
  std::unique_ptr<MsgProvider> provider_;
};

}  // namespace

TEST_F(MsgProviderTest, RegistersUnderItsThreeNames) {
  EXPECT_EQ(ServiceContainer::resolve<ISessionMessaging>(), provider_.get());
  EXPECT_EQ(ServiceContainer::resolve<IMsgProvider>(), provider_.get());
  EXPECT_EQ(ServiceContainer::resolve<MsgProvider>(), provider_.get());
  EXPECT_EQ(provider_->getModuleName(), "MsgProvider");
  provider_->stop();
  provider_.reset();
  EXPECT_FALSE(ServiceContainer::isRegistered<ISessionMessaging>());
  EXPECT_FALSE(ServiceContainer::isRegistered<IMsgProvider>());
  EXPECT_FALSE(ServiceContainer::isRegistered<MsgProvider>());
}

// A presence "timeout" or "leave" publishes one "Session timeout" with the session's originators in
// ascending order and closes the session; other actions, or another letter case, change nothing.
TEST_F(MsgProviderTest, PresenceEventsEndSessions) {
  const struct {
    const char* action;
    std::vector<std::string> originators;  // of the page's requests, in order
    bool ends;
    const char* originatorSet;
  } cases[] = {
      {"timeout", {"b", "a"}, true, "a,b"},
      {"leave", {"a", "a"}, true, "a"},
      {"timeout", {}, true, ""},
      {"Timeout", {"b"}, false, nullptr},
      {"join", {"b"}, false, nullptr},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string id = "s-" + std::to_string(index++);
    const auto connection = browse(id);
    const std::size_t before = uploads_.size();
    for (const auto& originator : c.originators) ASSERT_TRUE(frame(*connection, pageRequest("upload", "{}", originator)));
    ASSERT_TRUE(uploads_.waitFor(before + c.originators.size())) << id;
    const std::size_t commandsBefore = timeouts().size();

    provider_->onPresenceEvent(messaging::presence_event{c.action}, id);
    const auto commands = timeouts();
    if (!c.ends) {
      EXPECT_EQ(commands.size(), commandsBefore) << id;
      EXPECT_TRUE(service().isWebSocketSession(id)) << id;
      continue;
    }
    ASSERT_EQ(commands.size(), commandsBefore + 1) << id;
    EXPECT_EQ(commands.back().getValue(UserCommandKeys::PRESENCE_TIMEOUT_ORIGINATOR_KEY), c.originatorSet) << id;
    EXPECT_EQ(commands.back().getValue(UserCommandKeys::PRESENCE_TIMEOUT_SESSION_KEY), id) << id;
    EXPECT_FALSE(service().isWebSocketSession(id)) << id;
    ASSERT_TRUE(pollUntil([&] { return !connection->socketOpen(); })) << id;
    // The originators went with the session.
    provider_->onPresenceEvent(messaging::presence_event{c.action}, id);
    EXPECT_EQ(timeouts().back().getValue(UserCommandKeys::PRESENCE_TIMEOUT_ORIGINATOR_KEY), "") << id;
  }
}

// The service's own presence event ends a PubNub session the same way.
TEST_F(MsgProviderTest, APresenceTimeoutOfThePubNubServiceEndsItsSession) {
  ASSERT_TRUE(pubNub("pn"));
  ASSERT_TRUE(standIn_.waitForHeldPolls(1));
  standIn_.inject("s", text(encrypted(pageRequest("upload", "{}", "page-2")).to_json()));
  ASSERT_TRUE(uploads_.waitFor(1));
  standIn_.injectPresence("s", "timeout");
  ASSERT_TRUE(pollUntil([&] { return !timeouts().empty(); }));
  EXPECT_EQ(timeouts().at(0).getValue(UserCommandKeys::PRESENCE_TIMEOUT_ORIGINATOR_KEY), "page-2");
  EXPECT_EQ(timeouts().at(0).getValue(UserCommandKeys::PRESENCE_TIMEOUT_SESSION_KEY), "pn");
  // The session is ended on the delivery worker beside the user command: wait for it, not for the command.
  EXPECT_TRUE(pollUntil([&] { return !service().isPubNubSession("pn"); }));
}

// The "websocket" provider of an interactive request retunes the browser server: its port range when
// it has a usable one, its service host only when that names a loopback host; a PubNub session is
// tried for every request.
TEST_F(MsgProviderTest, WebsocketInfoOfAnInteractiveRequest) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::vector<std::uint16_t>> ranges;
    std::vector<std::string> hosts;
  } cases[] = {
      {"range, ports and host", R"({"provider":"websocket","providerinfo":{"range":2,"ports":[5000],"serviceurl":"127.0.0.1"}})",
       {{5000, 5001}}, {"127.0.0.1"}},
      {"host without ports", R"({"provider":"websocket","providerinfo":{"range":2,"serviceurl":"localhost"}})", {}, {"localhost"}},
      {"host as a number", R"({"provider":"websocket","providerinfo":{"range":1,"ports":[6000],"serviceurl":8443}})",
       {{6000}}, {}},
      {"remote host", R"({"provider":"websocket","providerinfo":{"range":1,"ports":[6000],"serviceurl":"portal.example"}})",
       {{6000}}, {}},
      {"loopback look-alike",
       R"({"provider":"websocket","providerinfo":{"range":1,"ports":[6000],"serviceurl":"127.0.0.1.portal.example"}})",
       {{6000}}, {}},
      {"loopback with a user part",
       R"({"provider":"websocket","providerinfo":{"range":1,"ports":[6000],"serviceurl":"[::1]@portal.example"}})",
       {{6000}}, {}},
      {"IPv6 loopback", R"({"providers":[{"provider":"websocket","providerinfo":{"serviceurl":"[::1]:8443"}}]})", {},
       {"[::1]:8443"}},
      {"no websocket provider", R"({"provider":"other","providerinfo":{"range":1,"ports":[6000],"serviceurl":"localhost"}})",
       {}, {}},
      {"not JSON", "{\"provider\":\"websocket\",\"providerinfo\":{\"range\":1,", {}, {}},
  };
  for (const auto& c : cases) {
    FakeBrowserListener listener;
    ServiceContainer::registerInstance<IBrowserListener>(&listener);
    capture_.clear();
    ASSERT_TRUE(agent_->deliver(c.text)) << c.name;
    std::vector<std::vector<std::uint16_t>> ranges;
    for (const auto& range : listener.ranges()) ranges.push_back(range.getPorts());
    EXPECT_EQ(ranges, c.ranges) << c.name;
    EXPECT_EQ(listener.hosts(), c.hosts) << c.name;
    EXPECT_EQ(capture_.hasLineContaining("Ignoring the serviceurl of the interactive request"),
              std::string(c.name) == "remote host" || std::string(c.name) == "loopback look-alike" ||
                  std::string(c.name) == "loopback with a user part")
        << c.name;
    EXPECT_TRUE(capture_.hasLineContaining("Failed to start PubNub session: ")) << c.name;
  }
  EXPECT_EQ(service().sessionCount(), 0u);
  ServiceContainer::registerInstance<IBrowserListener>(&listener_);
}

// A verified connection that cannot become a session is closed after its error line.
TEST_F(MsgProviderTest, AConnectionThatCannotBecomeASessionIsClosed) {
  const auto open = browse("dup");
  const auto duplicate = browse("dup");
  const auto pubNubOnly = browse("other", browserInfo("other", {"AES-256-CBC"}, kKey32, "pubnub"));
  EXPECT_TRUE(capture_.hasLineEndingWith("Error creating new ws session: Duplicate websocket session"));
  EXPECT_TRUE(capture_.hasLineContaining("Error creating new ws session: no \"websocket\" messaging configuration"));
  EXPECT_FALSE(duplicate->socketOpen());
  EXPECT_FALSE(pubNubOnly->socketOpen());
  EXPECT_TRUE(open->socketOpen());
  EXPECT_EQ(service().sessionCount(), 1u);
}

// At most eight PubNub sessions: the ninth is refused with an error line.
TEST_F(MsgProviderTest, TheNinthPubNubSessionIsRefused) {
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(pubNub("pn-" + std::to_string(i)));
  EXPECT_EQ(service().sessionCount(), 8u);
  EXPECT_FALSE(service().isPubNubSession("pn-8"));
  EXPECT_TRUE(capture_.hasLineEndingWith("Not creating a PubNub session from config: ****: 8 PubNub sessions are open already"));
  // A browser session is no PubNub session: it still opens.
  browse("browser");
  EXPECT_EQ(service().sessionCount(), 9u);
}

// After stop nothing opens a session, also from a request or connection that was already on its way;
// each one refused because the application is stopping is the normal end of that request, no warning
// or error line (a refusal while the module runs stays an error: TheNinthPubNubSessionIsRefused).
TEST_F(MsgProviderTest, AfterStopNothingOpensASession) {
  provider_->stop();
  EXPECT_FALSE(listener_.hasHandler());
  const std::vector<std::pair<const char*, std::function<void()>>> late = {
      {"an interactive request from the link",
       [&] { EXPECT_FALSE(agent_->deliver(text(pubNubConfig(standIn_.serviceUrl(), "late")))); }},
      {"an interactive request on its way",
       [&] { provider_->onInteractiveRequest(text(pubNubConfig(standIn_.serviceUrl(), "late"))); }},
      {"a browser connection on its way",
       [&] {
         const auto connection = std::make_shared<FakeBrowserConnection>("late", browserInfo("late"));
         provider_->onNewBrowserConnection(connection);
         EXPECT_FALSE(connection->socketOpen());
       }},
      {"a PubNub session on its way",
       [&] { provider_->service()->onPubNubSessionCreated(text(pubNubConfig(standIn_.serviceUrl(), "late"))); }},
  };
  for (const auto& form : late) {
    SCOPED_TRACE(form.first);
    capture_.clear();
    form.second();
    const auto levels = capture_.levels();
    const auto lines = capture_.lines();
    for (std::size_t i = 0; i < levels.size(); ++i)
      EXPECT_TRUE(levels[i] != logger::warning && levels[i] != logger::error) << lines[i];
  }
  EXPECT_EQ(service().sessionCount(), 0u);
  EXPECT_TRUE(standIn_.requests().empty());
}

// Publishing for an unknown session sends nothing and reports nothing.
TEST_F(MsgProviderTest, PublishingForAnUnknownSessionIsQuiet) {
  const auto connection = browse("known");
  SessionMessage message(pageRequest("upload", "{}"), "unknown");
  provider_->publish(message);
  EXPECT_TRUE(connection->sent().empty());
  const auto levels = capture_.levels();
  const auto lines = capture_.lines();
  for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_NE(levels[i], logger::error) << lines[i];
}

// Without a browser server the module starts, says so, and still opens PubNub sessions.
TEST_F(MsgProviderTest, WithoutABrowserServer) {
  provider_->stop();
  provider_.reset();
  ServiceContainer::unregister<IBrowserListener>();
  provider_ = std::make_unique<MsgProvider>();
  provider_->initialize();
  provider_->start();
  EXPECT_TRUE(capture_.hasLineContaining("No browser listener is registered"));
  ASSERT_TRUE(pubNub("pn"));
  EXPECT_TRUE(service().isPubNubSession("pn"));
}

// A page that leaves while a handler is publishing its reply, again and again: the session ends
// cleanly every time (no exception escapes a worker, nothing is used after its release).
TEST_F(MsgProviderTest, LeavingWhileAHandlerPublishes) {
  std::atomic<int> replies{0};
  provider_->subscribe("upload", [&](const SessionMessage& request) {
    for (int i = 0; i < 3; ++i) {
      SessionMessage reply(request);
      reply.type = "response";
      provider_->publish(reply);
    }
    ++replies;
  });
  for (int loop = 0; loop < 200; ++loop) {
    const std::string id = "loop-" + std::to_string(loop);
    const auto connection = browse(id);
    std::thread page([&] {
      frame(*connection, pageRequest("upload", "{}"));
      frame(*connection, pageRequest("upload", "{}"));
    });
    connection->socketClosed();
    page.join();
    ASSERT_TRUE(pollUntil([&] { return !service().isWebSocketSession(id) && !connection->socketOpen(); })) << loop;
  }
  EXPECT_EQ(timeouts().size(), 200u);
}

// stop returns at once with a session whose poll is held by the service, and the module goes promptly.
TEST_F(MsgProviderTest, StopWithASessionBlockedInAPoll) {
  ASSERT_TRUE(pubNub("pn"));
  ASSERT_TRUE(standIn_.waitForHeldPolls(1));
  const auto begun = std::chrono::steady_clock::now();
  provider_->stop();
  provider_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, seconds(2));
  EXPECT_TRUE(standIn_.waitForHeldPolls(0));
}

// A whole life of both kinds of session at the most detailed level: no line holds a token or the key.
TEST_F(MsgProviderTest, TheLogHoldsNoTokenAndNoKey) {
  const logger::level saved = logger::global_log_level();
  logger::set_all_loggers_level(logger::trace);
  ASSERT_TRUE(pubNub("pn"));
  ASSERT_TRUE(standIn_.waitForHeldPolls(1));
  standIn_.inject("s", text(encrypted(pageRequest("upload", "{\"n\":1}")).to_json()));
  const auto connection = browse("ws");
  ASSERT_TRUE(frame(*connection, pageRequest("upload", "{\"n\":2}")));
  ASSERT_TRUE(uploads_.waitFor(2));
  for (const char* id : {"pn", "ws"}) {
    SessionMessage reply(pageRequest("upload", "{}", "tessarin-app"), id);
    provider_->publish(reply);
  }
  standIn_.arm(Kind::publish, {403, "refused", false, {}, -1});
  provider_->publish(SessionMessage(pageRequest("upload", "{}"), "pn"));
  standIn_.injectPresence("s", "timeout");
  connection->socketClosed();
  ASSERT_TRUE(pollUntil([&] { return service().sessionCount() == 0; }));
  provider_->stop();
  provider_.reset();
  logger::set_all_loggers_level(saved);
  ASSERT_TRUE(capture_.hasLineContaining("Error occurred in channel, error type: 1"));
  for (const auto& line : capture_.lines())
    for (const char* secret : {kPubToken, kSubToken, kKey32}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}
