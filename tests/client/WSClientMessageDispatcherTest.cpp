// The client's frame dispatcher over connection objects on a recording endpoint, with the real
// session registry, sessions and transfer bus and a recording command channel.

#include <gtest/gtest.h>

#include <mutex>

#include <json/reader.h>

#include "client/WSClientConnection.h"
#include "client/WSClientMessageDispatcher.h"
#include "config/JsonValueHelper.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/Session.h"
#include "modules/SessionController.h"
#include "modules/TransferTMPIEventBus.h"
#include "modules/base/ServiceContainer.h"
#include "tests/client/FakeEndpoint.h"
#include "tests/client/RecordingChannel.h"
#include "tests/support/JsonText.h"
#include "tests/support/LineCapture.h"

using client::WSClientConnection;
using client::WSClientMessageDispatcher;

namespace {

// Feeds text frames to the dispatcher and follows each to its outcome: a reply recorded by the
// endpoint, a request or response on the command channel, or a log line. The fixture publishes its
// bus, registry and channel in the ServiceContainer, where the code under test looks them up, and
// withdraws them before they are destroyed. Most tests begin a session first, since remote
// commands are relayed only for a connection that has one. The result of onMessage tells a frame
// that was dealt with, even by a warning, from one that was dropped.
Json::Value parse(const std::string& text) { return jsonOf(text); }

// Both arguments are pasted in unescaped, so params must itself be JSON text. Every frame carries
// the session id "forged", and the tests expect the id or name of the connection's real session
// instead.
std::string frame(const std::string& command, const std::string& params) {
  return R"({"type":"cmd","cmd":")" + command + R"(","params":)" + params + R"(,"_sid":"forged"})";
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"WSClientMessageDispatcher", "Session"}) logger::get_logger(name)->set_level(logger::trace);
    // The bus is started before it is published, so nothing can find it in the container while it
    // is not running.
    bus.initialize();
    ServiceContainer::registerInstance<IAppTransferEventBroker>(&bus);
    ServiceContainer::registerInstance<ISessionController>(&registry);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
  }
  void TearDown() override {
    // Registry and connections both refer to the sessions, so both let go of them here, while the
    // bus is still running and registered. The container entries point at fixture members and must
    // be gone before those are destroyed.
    registry.removeAllSessions();
    for (auto& connection : connections) connection->takeSession();
    bus.stop();
    ServiceContainer::unregister<IAppTransferEventBroker>();
    ServiceContainer::unregister<ISessionController>();
    ServiceContainer::unregister<IRemoteCmdChannel>();
  }

  std::shared_ptr<WSClientConnection> connect() {
    connections.push_back(std::make_shared<WSClientConnection>(endpoint, endpoint.newHandle()));
    return connections.back();
  }
  std::vector<std::string> sent(const std::shared_ptr<WSClientConnection>& connection) {
    return endpoint.sent(connection->handle());
  }
  Json::Value lastSent(const std::shared_ptr<WSClientConnection>& connection) {
    const auto texts = sent(connection);
    // A null value stands for a connection that was sent nothing, so a comparison fails plainly
    // instead of reading the back of an empty list.
    return texts.empty() ? Json::Value() : parse(texts.back());
  }
  // Begins a session and answers its id.
  std::string begin(const std::shared_ptr<WSClientConnection>& connection, const std::string& name) {
    EXPECT_TRUE(dispatcher.onMessage(connection, frame("begin_session", R"({"session_name":")" + name + R"("})")));
    // The reply must have been sent by the time onMessage returns, because the id is read from the
    // newest text. With no reply at all the result is an empty id.
    return lastSent(connection)["_sid"].asString();
  }

  TransferTMPIEventBus bus;
  SessionController registry{Session::factory()};
  RecordingChannel channel;
  // Declared before the connections, which refer to it, so that it is destroyed after them.
  FakeEndpoint endpoint;
  std::vector<std::shared_ptr<WSClientConnection>> connections;
  WSClientMessageDispatcher dispatcher;
  LineCapture lines;
};

TEST_F(DispatcherTest, BeginSessionGivesOneIdPerConnectionUntilTheSessionEnds) {
  const auto connection = connect();
  const std::string id = begin(connection, "TessarinUser");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(lastSent(connection), parse(R"({"type":"session_event","state":"begun","_sid":")" + id + R"("})"));
  EXPECT_TRUE(lines.hasLineEndingWith("Started session with TessarinUser, id: " + id));
  ASSERT_TRUE(connection->session());
  EXPECT_EQ(registry.findSessionsByName("TessarinUser").size(), 1u);

  EXPECT_EQ(begin(connection, "TessarinWatchdog"), id);  // the same session again
  EXPECT_TRUE(lines.hasLineEndingWith("session with id " + id + ", and name TessarinUser is already in progress"));
  // The second begin changed nothing in the registry: the session keeps its first name, and the
  // newly requested one is not listed.
  EXPECT_EQ(registry.findSessionsByName("TessarinUser").size(), 1u);
  EXPECT_TRUE(registry.findSessionsByName("TessarinWatchdog").empty());

  EXPECT_TRUE(dispatcher.onMessage(connection, frame("end_session", "{}")));
  EXPECT_EQ(lastSent(connection), parse(R"({"type":"session_event","state":"ended","_sid":""})"));
  EXPECT_TRUE(lines.hasLineEndingWith("session ended; id \"" + id + "\", name \"TessarinUser\""));
  EXPECT_FALSE(connection->session());
  EXPECT_TRUE(registry.findSessionsByName("TessarinUser").empty());
  bus.publishTransferEvent(std::make_shared<AppTransferEvent>(TransferId("t"), 2));  // reaches no session

  // Ending without a session is accepted but not answered, which the unchanged count shows.
  const std::size_t before = sent(connection).size();
  EXPECT_TRUE(dispatcher.onMessage(connection, frame("end_session", "{}")));  // nothing to end
  EXPECT_TRUE(lines.hasLineEndingWith("no active session to end"));
  EXPECT_EQ(sent(connection).size(), before);

  const std::string next = begin(connection, "TessarinUser");
  EXPECT_NE(next, id);
  EXPECT_EQ(next.size(), 36u);

  const auto anonymous = connect();
  // A missing session_name does not prevent a session; its name is then empty.
  EXPECT_TRUE(dispatcher.onMessage(anonymous, frame("begin_session", "{}")));
  ASSERT_TRUE(anonymous->session());
  EXPECT_EQ(anonymous->session()->name(), "");
}

TEST_F(DispatcherTest, RemoteCommandsNeedASessionAndCarryItsName) {
  const auto anonymous = connect();
  // The command travels as a JSON string that holds JSON text, so it is parsed a second time after
  // the frame. Its own "sessname" names a different session, to show which name wins.
  const std::string payload = R"("{\"cmdid\":\"c1\",\"cmdname\":\"shutdown\",\"sessname\":\"TessarinWatchdog\"}")";
  // True although nothing is relayed: a missing session is a warning inside the handler, not a
  // frame that could not be handled.
  EXPECT_TRUE(dispatcher.onMessage(anonymous, frame("rmtcmd", R"({"payload":)" + payload + "}")));
  EXPECT_TRUE(dispatcher.onMessage(anonymous, frame("rmtresp", R"({"payload":)" + payload + "}")));
  EXPECT_TRUE(lines.hasLineContaining("[WSClientMessageDispatcher-WARN] session not found for command request \"rmtcmd\""));
  EXPECT_TRUE(lines.hasLineContaining("session not found for command response \"rmtresp\""));
  EXPECT_TRUE(channel.requests.empty());
  EXPECT_TRUE(channel.responses.empty());

  const auto user = connect();
  begin(user, "TessarinUser");
  EXPECT_TRUE(dispatcher.onMessage(user, frame("rmtcmd", R"({"payload":)" + payload + "}")));
  EXPECT_TRUE(dispatcher.onMessage(user, frame("rmtresp", R"({"payload":)" + payload + "}")));
  ASSERT_EQ(channel.requests.size(), 1u);
  EXPECT_EQ(channel.requests[0]->getCommandId(), "c1");
  EXPECT_EQ(channel.requests[0]->getCommandName(), "shutdown");
  EXPECT_EQ(channel.requests[0]->getSessionName(), "TessarinUser");  // not the envelope's own
  ASSERT_EQ(channel.responses.size(), 1u);
  EXPECT_EQ(channel.responses[0]->getSessionName(), "TessarinUser");

  // Here the payload is an object instead of a text. The handler catches the failure itself, so
  // the frame still counts as handled and the channel gets nothing new.
  EXPECT_TRUE(dispatcher.onMessage(user, frame("rmtcmd", R"({"payload":{"cmdname":"x"}})")));
  EXPECT_TRUE(lines.hasLineContaining("[WSClientMessageDispatcher-WARN] Failed to handle command request: "));
  EXPECT_EQ(channel.requests.size(), 1u);
}

TEST_F(DispatcherTest, InteractiveRequestsCountAsDeliveredWhenAnyUserSessionTookThem) {
  const auto launcher = connect();
  const std::string request = frame("interactive_request", R"({"transfer":{"id":"t-9"}})");
  EXPECT_TRUE(dispatcher.onMessage(launcher, request));
  // These replies are compared as exact text because they use the indented layout, unlike the
  // compact frames of sendJson.
  EXPECT_EQ(sent(launcher).back(), "{\n   \"payload\" : \"No session established between TessarinClient and "
                                   "TessarinUser\",\n   \"type\" : \"interactive_request_failed\"\n}\n");

  // Two user sessions; the later one by id has lost its connection.
  const auto first = connect();
  const auto second = connect();
  const std::string firstId = begin(first, "TessarinUser");
  const std::string secondId = begin(second, "TessarinUser");
  // The ids differ from run to run, so the test sorts them itself. If the sessions are tried in id
  // order, the closed one comes last, and a result taken from the last send alone would wrongly
  // report a failure.
  const auto later = firstId < secondId ? second : first;
  const auto earlier = later == first ? second : first;
  later->markClosed();
  const std::size_t earlierBefore = sent(earlier).size();
  EXPECT_TRUE(dispatcher.onMessage(launcher, request));
  EXPECT_EQ(sent(launcher).back(), "{\n   \"type\" : \"interactive_request_ok\"\n}\n");
  // Exactly one more text than before: the begin reply was the first, the forwarded request is the
  // second. The frame's params arrive under "payload", without the command or session id around
  // them.
  ASSERT_EQ(sent(earlier).size(), earlierBefore + 1);
  EXPECT_EQ(sent(earlier).back(),
            "{\n   \"payload\" : {\n      \"transfer\" : {\n         \"id\" : \"t-9\"\n      }\n   },\n"
            "   \"type\" : \"interactive_request\"\n}\n");

  // Both sessions are still registered but neither can send, so the reason differs from the one
  // given when no session exists.
  earlier->markClosed();
  EXPECT_TRUE(dispatcher.onMessage(launcher, request));
  EXPECT_EQ(parse(sent(launcher).back()),
            parse(R"({"type":"interactive_request_failed","payload":"Failed to send message to TessarinUser"})"));
  EXPECT_TRUE(lines.hasLineEndingWith("Sending interactive_request_failed acknowledgement: Failed to send message to TessarinUser"));
}

TEST_F(DispatcherTest, FramesThatCannotBeHandledAreLoggedMaskedAndDropped) {
  const auto connection = connect();
  struct Case {
    const char* name;
    std::string message;
    std::string line;
  };
  // Each frame fails at another step: choosing the handler, parsing the text (the closing brace is
  // missing), finding the params, and reading the command as a text.
  const Case cases[] = {
      {"a remote command name is not a frame command", frame("shutdown", "{}"),
       "[WSClientMessageDispatcher-ERROR] Unknown command: shutdown"},
      {"not JSON", R"({"type":"cmd","password":"hunter2")", "failed to parse JSON object: "},
      {"no params", R"({"type":"cmd","cmd":"begin_session"})", "cannot handle message"},
      {"a command that is not a text", R"({"type":"cmd","cmd":{"password":"hunter2"},"params":{}})",
       "Cannot read the frame: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    EXPECT_FALSE(dispatcher.onMessage(connection, c.message));
    EXPECT_TRUE(lines.hasLineContaining(c.line));
    for (const auto& line : lines.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  EXPECT_FALSE(dispatcher.onMessage(nullptr, frame("begin_session", "{}")));
  // None of the dropped frames was answered; the log is the only trace of them.
  EXPECT_TRUE(sent(connection).empty());

  // A handler failing outside its own guard: the command is shown on one line, masked.
  ServiceContainer::unregister<ISessionController>();
  lines.clear();
  EXPECT_FALSE(dispatcher.onMessage(
      connection, frame("interactive_request",
                        R"({"payload":"{\"cmdname\":\"create_transfer\",\"payload\":{\"password\":\"hunter2\"}}"})")));
  // Without the registry the lookup throws out of the handler and the dispatcher reports it. The
  // expected text ends in a brace followed directly by a quote, which only the compact form has;
  // the indented one would break the line there.
  EXPECT_TRUE(lines.hasLineContaining("[WSClientMessageDispatcher-ERROR] Error in command handler: invalid map<K, T> key; cmd: {\""));
  for (const auto& line : lines.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  // Puts back what the test took out, so TearDown finds the container as SetUp left it.
  ServiceContainer::registerInstance<ISessionController>(&registry);
}

// Found by a flood of malformed frames over the local link: frames and commands that did not parse
// were logged as they came, masked by a rule that read only whole strings, so every frame cut off inside
// a secret wrote it into the log (and a 10 MiB frame a 10 MiB line). Every cut of a frame, and every cut
// of the command it carries, reaches the log without a piece of a secret and on one line.
TEST_F(DispatcherTest, CutOffFramesAndCommandsLeaveNoSecretInTheLog) {
  // SetUp does not raise this logger's level, and the second loop's parse errors are written by
  // it.
  logger::get_logger("Command")->set_level(logger::trace);
  const auto connection = connect();
  // Without a session the carried commands would be dropped before anything parsed them, and the
  // second loop would test nothing.
  begin(connection, "TessarinUser");
  // The secrets are texts of 'Q's; nothing else in the frame holds one.
  const std::string command =
      R"({"cmdid":"c1","cmdname":"create_transfer","sessname":"s","payload":"{\"token\":\"QQ\",)"
      R"(\"transferConfig\":{\"com.tessarin.interactivetransfer.engine.password\":\"QQQ\",)"
      R"(\"com.tessarin.interactivetransfer.engine.file_crypt_config\":\"{\\\"key\\\":\\\"QQQQ\\\"}\"}}"})";
  const auto carrying = [](const std::string& text) {
    Json::Value frame(Json::objectValue);
    frame["type"] = "cmd";
    frame["cmd"] = "rmtcmd";
    frame["params"]["payload"] = text;
    return JsonValueHelper::compactText(frame);
  };
  std::string whole = carrying(command);
  whole.pop_back();  // the writer's line feed: every shorter cut is cut off
  lines.clear();
  // Cuts the outer frame. Even the longest piece lacks the closing brace, so none of these parse
  // and none reach the channel.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) dispatcher.onMessage(connection, whole.substr(0, cut));
  // Cuts only the inner command and wraps it in a complete frame, so the dispatcher accepts each
  // one and the failure comes later, when the command is parsed.
  for (std::size_t cut = 0; cut < command.size(); ++cut)
    dispatcher.onMessage(connection, carrying(command.substr(0, cut)));
  ASSERT_EQ(channel.requests.size(), command.size());  // every frame that parsed was relayed
  // The number is the length of the longest cut frame: the log gives size and position in place of
  // the content.
  EXPECT_TRUE(lines.hasLineContaining("[WSClientMessageDispatcher-ERROR] failed to parse JSON object: " +
                                      std::to_string(whole.size() - 1) + " bytes, not JSON at byte "));
  EXPECT_TRUE(lines.hasLineContaining("[Command-ERROR] Failed to parse command ("));
  for (const std::string& line : lines.lines()) {
    EXPECT_EQ(line.find('Q'), std::string::npos) << line;
    // The last character is left out of the search, so that the ending of the captured line itself
    // does not count as a break.
    EXPECT_EQ(line.substr(0, line.size() - 1).find_first_of("\r\n"), std::string::npos) << line;
  }

  // Names that a frame carries cannot start a line of their own.
  lines.clear();
  // The frame holds a real line feed inside the command name; the log must show it as a backslash
  // and an n.
  EXPECT_FALSE(dispatcher.onMessage(connection, frame("shut\ndown", "{}")));
  EXPECT_TRUE(lines.hasLineContaining("Unknown command: shut\\ndown"));
}

}  // namespace
