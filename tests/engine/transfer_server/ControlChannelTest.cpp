// The agent's control channel after the logon: the execute line and the TLS restart, the package
// definition, the data port, heartbeats and the engine's numbered commands.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/transfer_server/TestClient.h"
#include "tests/engine/transfer_server/TransferServer.h"

namespace {

// Every line is expected back from the server's record in this order. "push" agrees with the
// "target" role that these tests start the agent with; with "source" it is a fault, as a later
// test shows.
const std::vector<std::string> uploadPackage = {
    "file_transfer_type push", "package_name itc_transfer", "check_type timesize>t", "src_node_list client",
    "tgt_directory \"/incoming\"", "retries 4", "varvalue session_id \"s1\""};

struct RestartCase {
  // Given to connectAndLogOn as the encryption word. "high" and "none" both lead to a TLS restart,
  // "off" to none.
  const char* word;
  bool answerCloseNotify;
};

class ControlStart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ControlStart, ExecuteRestartsTlsThenPackageThenAgentStarted) {
  const RestartCase mode = GetParam();
  TransferServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.connectAndLogOn(server, mode.word));
  // A new server counts its data ports up from 40001, so the exact number can be expected here.
  EXPECT_EQ(client.startAgent(server, "target", uploadPackage, mode.answerCloseNotify), 40001);

  std::vector<std::string> expected = uploadPackage;
  // The server keeps the line that ends the package together with the package itself.
  expected.push_back("End_Of_Transaction");
  EXPECT_EQ(server.packageLines(), expected);
  const auto received = server.transcript().lines(Channel::control);
  // The client opens with nine "ZDX_" lines; a line added to or dropped from that opening changes
  // this count.
  EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const std::string& l) { return l.rfind("ZDX_", 0) == 0; }), 9);
  // Comparing the two booleans tests both directions: the event must be there for "high" and
  // "none" and must be missing for "off".
  EXPECT_EQ(server.transcript().hasEvent("tls restarted TLSv1.2 " + client.cipher()), std::string(mode.word) != "off");
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

INSTANTIATE_TEST_SUITE_P(Modes, ControlStart,
                         ::testing::Values(RestartCase{"high", false}, RestartCase{"high", true},
                                           RestartCase{"none", false}, RestartCase{"off", false}),
                         [](const auto& info) {
                           // "high" occurs twice in the values, and googletest wants unique test
                           // names, hence the suffix.
                           return std::string(info.param.word) + (info.param.answerCloseNotify ? "_closeNotifyAnswered" : "");
                         });

TEST(ControlChannel, EachControlSessionGetsItsOwnDataPort) {
  TransferServer server;
  TestClient first(server.port());
  TestClient second(server.port());
  ASSERT_TRUE(first.connectAndLogOn(server));
  ASSERT_TRUE(second.connectAndLogOn(server));
  EXPECT_EQ(first.startAgent(server, "target", uploadPackage), 40001);
  EXPECT_EQ(second.startAgent(server, "target", uploadPackage), 40002);
}

// The first three reads collect the allowed heartbeats. The last one then waits 100 ms, twenty
// intervals of 5 ms, so a fourth heartbeat would have had ample time to arrive.
TEST(ControlChannel, HeartbeatsAtTheIntervalUpToTheLimit) {
  TransferServerOptions options;
  options.heartbeatInterval = std::chrono::milliseconds(5);
  options.heartbeatLimit = 3;
  TransferServer server(options);
  TestClient client(server.port());
  ASSERT_TRUE(client.connectAndLogOn(server));
  ASSERT_GT(client.startAgent(server, "target", uploadPackage), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.readLine(), "#agent_heartbeat");
  client.setReadTimeout(std::chrono::milliseconds(100));
  EXPECT_EQ(client.readLine(), "<timeout>");
}

struct CompletionCase {
  const char* word;
  // Without a value the word decides: "normal" gives 0 and "error" gives 32. A value replaces that
  // result, as 5 does for "normal".
  std::optional<int> configured;
  const char* answer;
};

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, PostpackageIsAnsweredWithTheCompletionCode) {
  TransferServerOptions options;
  options.completionCode = GetParam().configured;
  TransferServer server(options);
  TestClient client(server.port());
  ASSERT_TRUE(client.connectAndLogOn(server));
  ASSERT_GT(client.startAgent(server, "target", uploadPackage), 0);
  // As the engine sends them: the agent command's own newline makes an empty line behind it.
  client.sendLine("command: 0BROKERCMD <XMLCMD>\xff</XMLCMD>\n");
  // This command has no number and uses none up: the commands around it are 0 and 1, and the test
  // expects no fault.
  client.sendLine("command: heartbeat");
  client.sendLine("command: 1setbwlimits 1000000::\n");
  // Progress lines, even one with nothing behind the colon, get no answer; the next line the
  // client reads is the completion.
  client.sendLine("stats_update:");
  client.sendLine("stats_update: tgtflbytes=0");
  client.sendLine(std::string("command: postpackage ") + GetParam().word);
  EXPECT_EQ(client.readLine(), GetParam().answer);
  EXPECT_TRUE(server.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, Completion,
                         ::testing::Values(CompletionCase{"normal", std::nullopt, "command: complete 0"},
                                           CompletionCase{"error", std::nullopt, "command: complete 32"},
                                           CompletionCase{"normal", 5, "command: complete 5"}),
                         [](const auto& info) {
                           return std::string(info.param.word) + (info.param.configured ? "_configured" : "");
                         });

// Faults are recorded without ending the session, so one connection can collect all five. Reading
// the completion first makes sure that the server has worked through the earlier lines before the
// list is compared.
TEST(ControlChannel, CommandsOutOfSequenceAndUnknownLinesAreFaults) {
  TransferServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.connectAndLogOn(server));
  // The package says "push" while the role is "source". That is recorded as a fault, yet the agent
  // still starts and announces a port.
  ASSERT_GT(client.startAgent(server, "source", {"file_transfer_type push"}), 0);
  client.sendLine("command: 1BROKERCMD <XMLCMD/>");
  // After the early number 1 the server expects 2, so this line is reported for its unknown word
  // and not for its number.
  client.sendLine("command: 2dance");
  client.sendLine("command: sing");
  client.sendLine("hello");
  client.sendLine("command: postpackage normal");
  EXPECT_EQ(client.readLine(), "command: complete 0");
  EXPECT_EQ(server.faults(), (std::vector<std::string>{
                                 "file_transfer_type push contradicts the execute role",
                                 "command numbered 1 where 0 was due: command: 1BROKERCMD <XMLCMD/>",
                                 "unknown agent command: command: 2dance",
                                 "unknown command: command: sing",
                                 "unexpected control line: hello",
                             }));
}

TEST(ControlChannel, DropAfterBytesEndsTheControlConnection) {
  TransferServerOptions options;
  // The last value is the byte limit. "ZDX_LOGBASE=session" has 19 characters and its newline
  // makes 20.
  options.faults.push_back({Channel::control, 0, UINT64_MAX, 20});
  TransferServer server(options);
  TestClient client(server.port());
  ASSERT_TRUE(client.connectAndLogOn(server));
  client.sendLine("ZDX_LOGBASE=session");  // classifies the connection; its 20 bytes are counted after
  client.sendLine("ZDX_AGENT_PROTOCOL=24");
  EXPECT_EQ(client.readLine(), "<closed>");
  // The server works on its own thread, so the client may see the close before the event is in the
  // transcript; hence the wait.
  EXPECT_TRUE(server.transcript().waitForEvent("dropped"));
  // A second control connection is not the first one: it is left alone.
  TestClient next(server.port());
  ASSERT_TRUE(next.connectAndLogOn(server));
  // The dropped connection used up 40001 although it never announced a port, so this one gets
  // 40002.
  EXPECT_EQ(next.startAgent(server, "target", uploadPackage), 40002);
}

TEST(ScriptedControl, LinesInjectedAfterTheAgentStartedAndInsteadOfTheCompletion) {
  TransferServerOptions options;
  // The -1 stands where an injection on the data channel names an element type; here the text of a
  // received line is the trigger.
  options.injections.push_back({Channel::control, "End_Of_Transaction", -1,
                                "\x1bN FILE_RENAMED_AT_TGT:a.txt\n", Injection::When::after});
  // Empty text sent "instead" suppresses the answer, so the client reads nothing after its
  // "postpackage".
  options.injections.push_back({Channel::control, "command: postpackage", -1, "", Injection::When::instead});
  TransferServer server(options);
  TestClient client(server.port());
  ASSERT_TRUE(client.connectAndLogOn(server));
  ASSERT_GT(client.startAgent(server, "target", uploadPackage), 0);
  EXPECT_EQ(client.readLine(), "\x1bN FILE_RENAMED_AT_TGT:a.txt");
  // The read below is meant to run out, so its wait is cut to 100 ms.
  client.setReadTimeout(std::chrono::milliseconds(100));
  client.sendLine("command: postpackage normal");
  EXPECT_EQ(client.readLine(), "<timeout>");
}

}  // namespace
