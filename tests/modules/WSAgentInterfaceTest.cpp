// The user process's agent link and its command channel against an in-process transfer client
// stand-in: a secure websocket server that answers "begin_session" with a new session id, and whose
// frames the tests choose.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Base64Codec.h"
#include "config/JsonConfig.h"
#include "modules/ISessionEventHandler.h"
#include "modules/ISystemStatusEventHandler.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/JsonConverter.h"
#include "modules/UserRemoteCmdChannel.h"
#include "modules/WSAgentInterface.h"
#include "modules/base/ServiceContainer.h"
#include "tests/modules/LinkConnectorFixture.h"
#include "tests/modules/LinkTestServer.h"
#include "tests/support/JsonText.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCertificate.h"

namespace {

// The static is built on the first call and kept, so the server's settings and the sealed files
// written in SetUp hold one and the same certificate and key. A new pair per call would give the
// two ends different identities.
const TestCertificate& linkCertificate() {
  static const TestCertificate made = makeTestCertificate("TessarinClient");
  return made;
}

// The one certificate fills both the first and the third member, with its key between them, so the
// server is set up from the same pair that the agent reads from its environment.
LinkTestServer::Tls mutualTls() {
  return {linkCertificate().certificatePem, linkCertificate().keyPem, linkCertificate().certificatePem};
}

Json::Value parse(const std::string& text) { return jsonOf(text, false); }

// An empty indentation makes the writer put the whole value on one line without a line break at
// its end, which is why callers append "\n" themselves.
std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The transfer client's side: every "begin_session" is answered with the session id "sid-<n>", counted
// per server.
std::unique_ptr<LinkTestServer> clientStandIn(std::uint16_t port = 0) {
  // The handler outlives this function, so it shares ownership of the counter. A second server
  // gets a counter of its own and starts again at "sid-1", which the restart test relies on.
  auto sessions = std::make_shared<std::atomic<int>>(0);
  return std::make_unique<LinkTestServer>(mutualTls(), port, [sessions](const std::string& text) -> std::string {
    // A frame without a "cmd" member reads as null here, differs from the name and so gets the
    // empty string as well.
    if (parse(text)["cmd"] != "begin_session") return "";
    Json::Value answer(Json::objectValue);
    answer["type"] = "session_event";
    answer["state"] = "begun";
    answer["_sid"] = "sid-" + std::to_string(++*sessions);
    return compact(answer) + "\n";
  });
}

// Parses the whole received list again on each call, so an index is a position since that server
// started: 0 is "begin_session" and 1 the first command after it.
std::vector<Json::Value> frames(const LinkTestServer& server) {
  std::vector<Json::Value> result;
  for (const std::string& text : server.received()) result.push_back(parse(text));
  return result;
}

// The port is picked when the server starts listening, so an instance can be made only after that
// and has to outlive the agent that is pointed at it.
struct PortConfig : JsonConfig {
  explicit PortConfig(std::uint16_t port) : JsonConfig(fileops::FilePath()), port(port) {}
  std::uint16_t getApiPort() const override { return port; }
  std::string getAnalyticsUrl() const override { return "http://127.0.0.1:9/analytics"; }
  std::uint32_t getRestCallTimeout() const override { return 30; }
  std::uint16_t port;
};

// Events come in while the test thread polls, so writer and reader take the same mutex. copy()
// returns the vector by value, which lets a test index the result after the lock is gone.
struct RecordingSessions : ISessionEventHandler {
  void handleSessionEvent(SessionEvent event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  std::vector<SessionEvent> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<SessionEvent> events;
};

// Keeps only the status text of each event, under the same locking scheme as the session recorder.
struct RecordingStatus : ISystemStatusEventHandler {
  void handleSystemStatusEvent(SystemStatusEvent event) override {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.push_back(event.getStatus());
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return statuses;
  }
  std::mutex mutex;
  std::vector<std::string> statuses;
};

// Only dispatchEvent() does anything: the lookups answer "not found" and handlers are ignored, so
// each event the link delivers ends up in this list and nowhere else.
struct RecordingDelegator : ITransferEventDelegator {
  void addHandler(const std::string&, std::shared_ptr<TransferEventHandler>) override {}
  void removeHandler(const std::string&) override {}
  bool findAutoDeliveryHandler(const std::string&) override { return false; }
  std::string findApiTransfer(const std::string&, const std::string&) override { return std::string(); }
  // Storing the shared pointer keeps the event alive after the caller lets go of it, so tests can
  // still read its id and category.
  void dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::shared_ptr<AppTransferEventIdentifier>> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<AppTransferEventIdentifier>> events;
};

// Keeps what the link hands to the channel.
struct RecordingChannel : RemoteCmdChannel {
  // Reduces the request to its command name, which is enough to show that the frame was decoded
  // and sent to the request side and not to the response side.
  void onRecvRequest(std::shared_ptr<CommandRequest> request) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request->getCommandName());
  }
  void onRecvResponse(std::shared_ptr<CommandResponse> response) override {
    std::lock_guard<std::mutex> lock(mutex);
    responses.push_back(response->getStatus());
  }
  // This recorder has no copy(), so a test has to take the mutex itself before it reads either
  // list.
  std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<std::string> responses;
};

// Gives each test a running server, a configuration with its port and an agent that is built but
// not yet started. Tests choose when to start it, so they can register a channel or a callback
// before the first frame arrives.
class AgentLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_test::useTestInstallationKeys();
    // At trace level no line is held back by the logger, so capture_ sees whatever the tests look
    // for.
    for (const char* name : {"WSAgentInterface", "WSConnectorMessageDispatcher", "CmdChannel"})
      logger::get_logger(name)->set_level(logger::trace);
    environment_ = AppEnvironment::create(fileops::FilePath(folder_.path()));
    link_test::writeSealed(environment_->getCertFile(), linkCertificate().certificatePem);
    link_test::writeSealed(environment_->getKeyFile(), linkCertificate().keyPem);
    server_ = clientStandIn();
    // A failure here leaves SetUp before agent_ exists; TearDown allows for that with its null
    // check.
    ASSERT_TRUE(server_->waitListening());
    config_ = std::make_unique<PortConfig>(server_->listenPort());
    // The container is handed plain addresses while the fixture keeps ownership. config_ and
    // delegator_ live until the fixture is destroyed, which is after TearDown has emptied the
    // container.
    ServiceContainer::registerInstance<IJsonConfig>(config_.get());
    ServiceContainer::registerInstance<ITransferEventDelegator>(&delegator_);
    agent_ = std::make_unique<WSAgentInterface>(environment_);
    ServiceContainer::registerInstance<WSAgentInterface>(agent_.get());
    // The short pause between attempts keeps the restart test from waiting long for its second
    // connection.
    agent_->connector()->setRetryPause(std::chrono::milliseconds(100));
    // Both handlers are set before any test starts the agent, so the first session event cannot
    // slip past the recorders.
    agent_->setSessionEventHandler(&sessions_);
    agent_->setSystemStatusEventHandler(&status_);
  }
  void TearDown() override {
    if (agent_) {
      // The agent is stopped while the server still runs, so that tearing down does not look like
      // a lost connection. The stop test has already made both calls by then, so they must bear
      // being repeated.
      agent_->stop();
      agent_->cleanup();
    }
    agent_.reset();
    server_.reset();
    ServiceContainer::clear();
  }

  // Leaves a known starting point that the tests count from: one recorded session event and one
  // received frame, "begin_session". The next command is therefore the server's second frame.
  void startAndBegin() {
    agent_->initialize();
    agent_->start();
    ASSERT_TRUE(pollUntil([&] { return sessions_.copy().size() == 1; }));
    // Seeing the event does not prove that the connector's status has changed yet, so the status
    // is waited for separately.
    ASSERT_TRUE(pollUntil([&] { return agent_->connector()->getStatus() == SESSION_IN_PROGRESS; }));
  }

  // Members are destroyed from the bottom up: agent_ goes before the recorders and the
  // configuration it refers to, and the log capture goes last.
  LineCapture capture_;
  TempFolder folder_;
  std::shared_ptr<AppEnvironment> environment_;
  std::unique_ptr<LinkTestServer> server_;
  std::unique_ptr<PortConfig> config_;
  RecordingSessions sessions_;
  RecordingStatus status_;
  RecordingDelegator delegator_;
  std::unique_ptr<WSAgentInterface> agent_;
};

TEST_F(AgentLinkTest, SessionsBeginOnEveryConnectionAndFramesCarryTheirId) {
  startAndBegin();
  ASSERT_FALSE(server_->received().empty());
  // The session id is empty because none has been assigned yet. The keys stand in alphabetical
  // order because the JSON library keeps object members sorted, so the whole text can be compared.
  EXPECT_EQ(server_->received().front(),
            "{\"_sid\":\"\",\"cmd\":\"begin_session\",\"params\":{\"session_name\":\"TessarinUser\"},\"type\":\"cmd\"}\n");
  EXPECT_EQ(sessions_.copy().at(0).getState(), SessionEvent::BEGUN);
  EXPECT_EQ(sessions_.copy().at(0).getSessionId(), "sid-1");
  EXPECT_TRUE(capture_.hasLineEndingWith("Session established with TessarinClient"));

  agent_->post(AgentCommand("ping"));
  ASSERT_TRUE(pollUntil([&] { return server_->received().size() == 2; }));
  EXPECT_EQ(frames(*server_).at(1)["_sid"], "sid-1");

  // The transfer client restarts on the same port.
  const std::uint16_t port = server_->listenPort();
  // Destroying the server cuts the connection, and the link reports the end with the id it had.
  // The port had to be read before this line, as the new server must listen where the agent will
  // try again.
  server_.reset();
  ASSERT_TRUE(pollUntil([&] { return sessions_.copy().size() == 2; }));
  EXPECT_EQ(sessions_.copy().at(1).getState(), SessionEvent::ENDED);
  EXPECT_EQ(sessions_.copy().at(1).getSessionId(), "sid-1");
  server_ = clientStandIn(port);
  ASSERT_TRUE(pollUntil([&] { return sessions_.copy().size() == 3; }));
  // The new server has its own list of frames, so index 0 is the first frame after the reconnect
  // and not the one from the start of the test.
  const Json::Value begin = frames(*server_).at(0);
  EXPECT_EQ(begin["cmd"], "begin_session");
  EXPECT_EQ(begin["_sid"], "sid-1");  // the last session's id until the new one is known
  EXPECT_EQ(sessions_.copy().at(2).getSessionId(), "sid-1");  // the new server counts from 1 again
  EXPECT_EQ(agent_->connector()->getStatus(), SESSION_IN_PROGRESS);
}

TEST_F(AgentLinkTest, StopSendsWhatIsQueuedAndReportsNoEnd) {
  startAndBegin();
  for (int i = 0; i < 3; ++i) agent_->post(AgentCommand("queued-" + std::to_string(i)));
  // stop() must let the three queued commands leave first, while the "late" one posted after it
  // must be dropped and not held back until cleanup().
  agent_->stop();
  agent_->post(AgentCommand("late"));
  agent_->cleanup();
  // Once the server has seen the close, no further frame can come on that connection, so the list
  // of names is final when it is compared.
  ASSERT_TRUE(pollUntil([&] { return server_->closes() == 1; }));
  std::vector<std::string> names;
  for (const Json::Value& frame : frames(*server_)) names.push_back(frame["cmd"].asString());
  EXPECT_EQ(names, (std::vector<std::string>{"begin_session", "queued-0", "queued-1", "queued-2"}));
  EXPECT_EQ(sessions_.copy().size(), 1u);  // no "ended"
}

TEST_F(AgentLinkTest, FramesAreRoutedInArrivalOrder) {
  RecordingChannel channel;
  ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
  // A promise can be fulfilled only once, so of the two interactive frames sent below just the
  // last may reach the callback.
  std::promise<std::string> interactive;
  agent_->setInteractiveRequestCallback([&](const std::string& text) { interactive.set_value(text); });
  startAndBegin();

  // Fifty numbered events followed by one of another kind make a swap or a loss visible: the
  // recorder must hold 51 entries, "t-0" to "t-49" and then "t-event".
  constexpr int kProgress = 50;
  for (int i = 0; i < kProgress; ++i) {
    auto progress = std::make_shared<AppTransferProgressEvent>(TransferId("t-" + std::to_string(i)));
    Json::Value frame(Json::objectValue);
    JsonConverter<AppTransferProgressEvent>().format(progress, frame);
    server_->sendAll(compact(frame) + "\n");
  }
  auto event = std::make_shared<AppTransferEvent>(TransferId("t-event"), AppTransferEventIdentifier::STATUS);
  Json::Value eventFrame(Json::objectValue);
  JsonConverter<AppTransferEvent>().format(event, eventFrame);
  server_->sendAll(compact(eventFrame) + "\n");

  CommandRequest request;
  request.setCommandName("maintenance_shutdown");
  CommandResponse response(std::make_shared<CommandRequest>(request));
  response.setStatus("ok");
  server_->sendAll(compact(Json::Value(Json::objectValue)) + "\n");  // no "type": dropped
  // Wrapping the envelope's text in a JSON value quotes and escapes it, so "payload" is a string
  // that contains JSON and not a nested object. The response frame below is built the same way.
  server_->sendAll("{\"type\":\"rmtcmd\",\"payload\":" + compact(Json::Value(request.toJson())) + "}\n");
  server_->sendAll("{\"type\":\"rmtresp\",\"payload\":" + compact(Json::Value(response.toJson())) + "}\n");
  server_->sendAll("{\"type\":\"system_status\",\"status\":\"paused\"}\n");
  server_->sendAll("{\"type\":\"session_event\",\"state\":\"ended\",\"_sid\":\"sid-1\"}\n");
  server_->sendAll("{\"type\":\"interactive_request\",\"payload\":\"\"}\n");
  // This frame goes last on purpose: frames are handled in arrival order, so its callback tells
  // that the ones before it are done.
  server_->sendAll("{\"type\":\"interactive_request\",\"payload\":\"" + Base64Codec().encode("{\"a\":1}") + "\"}\n");

  // Waits for the last frame; after that the recorders can be read without polling.
  ASSERT_EQ(interactive.get_future().get(), "{\"a\":1}");
  const auto events = delegator_.copy();
  ASSERT_EQ(events.size(), kProgress + 1u);
  for (int i = 0; i < kProgress; ++i) {
    EXPECT_EQ(events[i]->getTransferId().toString(), "t-" + std::to_string(i));
    EXPECT_EQ(events[i]->getEventCategory(), AppTransferEventIdentifier::PROGRESS);
  }
  EXPECT_EQ(events.back()->getTransferId().toString(), "t-event");
  EXPECT_EQ(events.back()->getEventCategory(), AppTransferEventIdentifier::STATUS);
  {
    std::lock_guard<std::mutex> lock(channel.mutex);
    EXPECT_EQ(channel.requests, std::vector<std::string>{"maintenance_shutdown"});
    EXPECT_EQ(channel.responses, std::vector<std::string>{"ok"});
  }
  EXPECT_EQ(status_.copy(), std::vector<std::string>{"paused"});
  EXPECT_EQ(sessions_.copy().size(), 1u);  // the client's "ended" frame reports nothing
  EXPECT_TRUE(capture_.hasLineEndingWith("cannot decode the message."));
  EXPECT_TRUE(capture_.hasLineContaining("Failed to handle websocket message: no type key in message: "));
}

TEST_F(AgentLinkTest, CommandChannelSpeaksThroughTheLink) {
  UserRemoteCmdChannel channel;
  ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
  channel.initialize();
  channel.start();
  startAndBegin();

  auto request = std::make_shared<CommandRequest>();
  request->setCommandName("create_transfer");
  // The line breaks and spaces are there to show that a payload survives being put as text into
  // the envelope and again into the frame.
  request->setPayload("{\n   \"a\" : 1\n}\n");
  // This name must not reach the wire: the channel puts its own session name, "TessarinUser", in
  // its place.
  request->setSessionName("SomeoneElse");
  std::promise<std::string> answered;
  channel.sendRequest(request, [&](std::shared_ptr<CommandResponse> response) {
    answered.set_value(response->getStatus() + ":" + response->getPayload());
  });
  ASSERT_TRUE(pollUntil([&] { return server_->received().size() == 2; }));
  const Json::Value frame = frames(*server_).at(1);
  EXPECT_EQ(frame["type"], "cmd");
  EXPECT_EQ(frame["cmd"], "rmtcmd");
  EXPECT_EQ(frame["_sid"], "sid-1");
  ASSERT_EQ(frame["params"].getMemberNames(), std::vector<std::string>{"payload"});
  ASSERT_TRUE(frame["params"]["payload"].isString());
  // Reading the envelope and writing it out again must give the same text, which shows that the
  // payload has exactly the form toJson() produces.
  const CommandRequest sent(frame["params"]["payload"].asString());
  EXPECT_EQ(frame["params"]["payload"].asString(), sent.toJson());  // the styled envelope, line breaks kept
  EXPECT_EQ(sent.getSessionName(), "TessarinUser");
  EXPECT_EQ(sent.getCommandName(), "create_transfer");

  // The client's answer comes back as an "rmtresp" frame.
  CommandResponse reply(std::make_shared<CommandRequest>(sent));
  // The reply is built from the request as it came over the wire, so it carries what the channel
  // gave it and can be matched to the waiting callback.
  reply.setStatus("ok");
  reply.setPayload("tid-7");
  Json::Value replyFrame(Json::objectValue);
  replyFrame["type"] = "rmtresp";
  replyFrame["payload"] = reply.toJson();
  server_->sendAll(compact(replyFrame) + "\n");
  EXPECT_EQ(answered.get_future().get(), "ok:tid-7");

  // A response keeps its own session name.
  auto maintenance = std::make_shared<CommandRequest>();
  maintenance->setCommandName("maintenance_shutdown");
  maintenance->setSessionName("TessarinWatchdog");
  auto answer = std::make_shared<CommandResponse>(maintenance);
  answer->setStatus("ok");
  channel.sendResponse(answer);
  // The third frame, after "begin_session" and the request.
  ASSERT_TRUE(pollUntil([&] { return server_->received().size() == 3; }));
  const Json::Value responseFrame = frames(*server_).at(2);
  EXPECT_EQ(responseFrame["cmd"], "rmtresp");
  EXPECT_EQ(CommandResponse(responseFrame["params"]["payload"].asString()).getSessionName(), "TessarinWatchdog");
  channel.stop();
  channel.cleanup();
}

TEST_F(AgentLinkTest, RequestLostWhileTheLinkIsDownTimesOut) {
  UserRemoteCmdChannel channel;
  ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
  channel.setTimeoutThreshold(0);  // the time-out comes at once instead of after 30 s
  agent_->initialize();
  // The qualified call starts only the base class's sending worker and skips the agent's own
  // start(), which would open the connection.
  agent_->WSConnectorMessageDispatcher::start();  // the link sends, but no connection is open
  std::promise<std::string> answered;
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName("shutdown");
  channel.sendRequest(request, [&](std::shared_ptr<CommandResponse> response) {
    answered.set_value(response->getStatus());
  });
  // The caller is not left waiting: the callback receives an ordinary response whose status is
  // "timeout".
  EXPECT_EQ(answered.get_future().get(), "timeout");
  // The failed send is logged independently of the time-out, so its line may come later than the
  // callback and is polled for.
  ASSERT_TRUE(pollUntil([&] { return capture_.hasLineContaining("WS connection send failed for "); }));
  channel.stop();
  channel.cleanup();
}

// Two different states are told apart: a link registered as null gives one log line and a normal
// return, while a link that was never registered makes the lookup throw. The container is shared
// by the whole process, so it is emptied before and between the two.
TEST(UserRemoteCmdChannel, WithoutAnAgentLinkNothingIsSent) {
  ServiceContainer::clear();
  logger::get_logger("CmdChannel")->set_level(logger::debug);
  LineCapture capture;
  UserRemoteCmdChannel channel;
  ServiceContainer::registerInstance<WSAgentInterface>(nullptr);
  auto response = std::make_shared<CommandResponse>(std::make_shared<CommandRequest>());
  channel.sendResponse(response);
  EXPECT_TRUE(capture.hasLineEndingWith("cannot get agent interface to send command"));
  ServiceContainer::clear();
  EXPECT_THROW(channel.sendResponse(response), std::out_of_range);
}

}  // namespace
