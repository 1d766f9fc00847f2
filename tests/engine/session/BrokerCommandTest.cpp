// Broker commands end to end: the test transfer server plays the message brokers behind the agent
// and sends "command: BROKERCMD <XMLCMD>...</XMLCMD>" lines; the session applies them, answers, and
// forwards its reports as numbered agent commands.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sock_service.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/broker_command_info.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_bandwidth.h"
#include "engine/session/session_broker.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_session_internal.h"
#include "tests/engine/support/SessionTestHooks.h"
#include "tests/engine/support/SessionTestSetup.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

namespace {

using engine_test::hold_manifest;

// Runs a whole session against the test server and compares the numbered commands it sends with
// expected text. The fixture prepares callbacks and settings, then start() logs on, moves the
// transfer to a second thread and waits for the active state. A test sends lines made by
// brokerLine, waits for the number of the last command it expects, and reads the commands before
// it with commandsFrom. Logs and notifications are gathered under one mutex, because the test's
// thread reads them while the session runs. A test ends its transfer through finish() before its
// local server goes out of scope.
struct Recorder {
  std::mutex mutex;
  std::vector<int32_t> control_states;
  std::vector<broker_command_info> commands;  // type 4 notifications
  std::vector<std::string> log;
};

// The log callbacks are registered with a null user pointer, so log_line finds the current test's
// recorder here. While it is null, lines are not recorded.
Recorder* g_recorder = nullptr;

int log_line(void*, const char* format, ...) {
  // Longer lines are cut at 4095 characters, since vsnprintf stays within the buffer and ends the
  // text.
  char line[4096];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  // Setting SESSION_TEST_LOG in the environment echoes the lines to stderr, which helps when a
  // wait in a test runs out.
  if (getenv("SESSION_TEST_LOG") != nullptr) fputs(line, stderr);
  if (g_recorder != nullptr) {
    std::lock_guard<std::mutex> lock(g_recorder->mutex);
    g_recorder->log.push_back(line);
  }
  return 0;
}

// These tests judge commands, notifications and log lines, so message codes are dropped.
void on_message(void*, int32_t, int32_t, const char*, int32_t) {}

// What payload holds depends on type. For a channel status the number is carried in the pointer
// value itself, so it must not be dereferenced. For a client command it points to a record, which
// is copied so that a test can read it after the callback has returned.
void on_notify(notify_client_record* record, int32_t type, void* payload) {
  auto* recorder = static_cast<Recorder*>(record->client);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  if (type == NOTIFY_CONTROL_CHANNEL_STATUS) recorder->control_states.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(payload)));
  if (type == NOTIFY_REMOTE_COMMAND_CLIENT) recorder->commands.push_back(*static_cast<broker_command_info*>(payload));
}

// The value goes in unescaped, so callers can nest markup such as "<int>500</int>" or a whole
// struct. Plain text with special characters has to arrive escaped.
std::string member(const std::string& name, const std::string& value) {
  return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}
std::string param(const std::string& members) { return "<param><value><struct>" + members + "</struct></value></param>"; }

// A broker command line as the agent passes it on, with newlines as 0xFF.
std::string brokerLine(const std::string& method, const std::string& manager, const std::string& source,
                       const std::string& parameters, const std::string& origin = "supervisor",
                       const std::string& originator = "sup@broker") {
  // The header and the command properties come first, then the method's own parameter. When the
  // caller gives none, a job id member fills the third struct so that it is not empty.
  const std::string call =
      "<methodCall>\n<methodName>" + method + "</methodName><params>" +
      param(member("header", "<struct>" + member("managername", manager) + member("cmdsource", source) + "</struct>")) +
      param(member("cmdproperties", "<struct>" + member("cmdpriority", "5") + member("cmdtransid", "T-9") + "</struct>")) +
      param(parameters.empty() ? member("jobid", "J1") : parameters) + "</params></methodCall>\n";
  std::string text = "command: BROKERCMD <XMLCMD><cmd_origin>" + origin + "</cmd_origin><originator_jid>" + originator +
                     "</originator_jid>" + call + "</XMLCMD>";
  // The control channel is read line by line, so a newline inside the XML would end the command
  // early. The call text has one after its opening tag and one at its end, and both are replaced.
  for (char& c : text)
    if (c == '\n') c = static_cast<char>(0xFF);
  return text;
}

// The callbacks, the client record and the recorder are members because the session is given their
// addresses and uses them until TearDown destroys it. The transfer thread uses session_ as well,
// so finish() must have collected that thread before TearDown runs.
class BrokerCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_test::set_up_session_suite(); }

  void SetUp() override {
    g_recorder = &recorder_;
    system_ = engine_test::report_through_message_system(callbacks_, &recorder_, on_message);
    ASSERT_NE(system_, nullptr);
    callbacks_.log = {log_line, nullptr};
    callbacks_.verbose_log = {log_line, nullptr};
    client_ = {&recorder_, on_notify};
    properties_ = prop_table_create();
    // Only settings that do not depend on a server are made here. The certificate, the address and
    // the file list follow in start(), once the server's port is known.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"user", "tester"}, {"password", "secret"}, {"mode", "send"}, {"transport", "tcp"}, {"destination_dir", "/in"}})
      engine_test::set_property(properties_, name, value);
  }

  // The session goes first because it reports through the message system and the recorder.
  // g_recorder is cleared last, so lines logged during destruction are still kept.
  void TearDown() override {
    tecl_session_destroy(session_);
    prop_table_free(properties_);
    msg_system_free(system_);
    g_recorder = nullptr;
  }

  // Logs on, runs the transfer on a thread of its own and waits until the agent is active.
  void start(TransferServer& server) {
    engine_test::set_property(properties_, "ca_certificate", server.caCertificatePem());
    engine_test::set_property(properties_, "url_list", "cvtcp://localhost:" + std::to_string(server.port()));
    engine_test::set_property(properties_, "files", folder_.write("a.txt", "a"));
    session_ = tecl_session_create(properties_, "session", nullptr, &callbacks_, &client_);
    ASSERT_NE(session_, nullptr);
    tecl_session_set_walk_callback(session_, hold_manifest);
    // The run is given a copy of the table, while properties_ stays with the fixture and is freed
    // in TearDown.
    ASSERT_EQ(tecl_session_run(session_, prop_table_copy(properties_)), TECL_RUN_LOGGED_ON);
    // The transfer call returns only when the transfer has ended, so it gets its own thread and
    // leaves the test's thread free to send broker lines. Registering and unregistering bracket
    // the engine call on that same thread.
    transfer_ = std::async(std::launch::async, [this] {
      sys_thread_register();
      const int32_t code = tecl_session_perform_transfer(session_, nullptr);
      sys_thread_unregister();
      return code;
    });
    // This report uses up command number 1, which is why the tests count their own commands from
    // 2.
    ASSERT_TRUE(received(server, "command: 1BROKERCMD "));  // the package definition's report
    // 2000 rounds of 5 ms give the agent at least 10 seconds to become active.
    for (int i = 0; i < 2000; ++i) {
      {
        // The lock covers only the look at the states and is released before the sleep, so
        // on_notify can add the state being waited for.
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        if (!recorder_.control_states.empty() && recorder_.control_states.back() == CONTROL_AGENT_ACTIVE) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the agent never became active";
  }

  // Returns the transfer's own completion code if it ends within 20 seconds. Otherwise it
  // terminates the transfer and still waits for the thread, which uses session_, then returns
  // -999. A future gives its result once, so finish() is called once per start().
  int32_t finish() {
    if (transfer_.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return transfer_.get();
    session_terminate_transfer(session_, -999);
    transfer_.get();
    return -999;
  }

  // Waits until the server has received a control line that begins with prefix.
  static bool received(const TransferServer& server, const std::string& prefix) {
    // The condition looks at the whole transcript, so a line that came before the wait counts too.
    // A prefix should include the text after the number: "command: 1" alone would also match
    // "command: 13BROKERCMD".
    return server.transcript().waitFor([&](const std::vector<TranscriptEntry>& entries) {
      for (const auto& e : entries)
        if (e.channel == Channel::control && e.direction == Direction::received && e.text.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  // The numbered agent commands the server received from number `from` on, without "command: <n>".
  static std::vector<std::string> commandsFrom(const TransferServer& server, int from) {
    std::vector<std::string> out;
    for (const auto& line : server.transcript().lines(Channel::control)) {
      if (line.rfind("command: ", 0) != 0) continue;
      // The prefix "command: " is 9 characters long and the digits start right after it. For
      // "command: 14setbwlimits 500::" end stops at 11, the number is 14 and "setbwlimits 500::"
      // is returned.
      size_t end = 9;
      while (end < line.size() && isdigit(static_cast<unsigned char>(line[end]))) ++end;
      // A line without digits must be skipped before std::stoi sees it, since stoi throws on an
      // empty string. Broker commands sent by the server have that unnumbered form.
      if (end == 9 || std::stoi(line.substr(9, end - 9)) < from) continue;
      out.push_back(line.substr(end));
    }
    return out;
  }

  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    for (const auto& line : recorder_.log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  TempFolder folder_;
  Recorder recorder_;
  msg_system* system_ = nullptr;
  tecl_callbacks callbacks_{};
  notify_client_record client_{};
  prop_table* properties_ = nullptr;
  tecl_session* session_ = nullptr;
  std::future<int32_t> transfer_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// setbandwidth from the GUI: stored as a kind-0 source and applied ("setbwlimits 500::"), answered
// with result 0 and cmdcomplete "no", reported before ("reqbandwidth") and after; a resource broker's
// lower limit under another manager then wins, under its shortened source name.
TEST_F(BrokerCommandTest, SetBandwidthIsAppliedAnsweredAndReported) {
  TransferServer server;
  start(server);
  ASSERT_TRUE(server.sendOnControl(brokerLine("setbandwidth", "mgr1", "GUI", member("throttle", "<int>500</int>"))));
  // One setbandwidth causes four commands: the request report as 2, the limits as 3, the answer as
  // 4 and the final report as 5. Waiting for the last one makes sure the other three have arrived.
  ASSERT_TRUE(received(server, "command: 5BROKERCMD "));
  std::vector<std::string> commands = commandsFrom(server, 2);
  ASSERT_EQ(commands.size(), 4u);
  // rfind with position 0 tests only the start of the text, so a result of 0 means that the
  // command begins with it.
  EXPECT_EQ(commands[0].rfind("BROKERCMD <XMLCMD><zdxbroadcastgenerate><stats><cmdname>reqbandwidth</cmdname><cmdprocess>GUI</cmdprocess>"
                              "<cmdsource>mgr1</cmdsource></stats>",
                              0),
            0u)
      << commands[0];
  EXPECT_TRUE(contains(commands[0], "<throttle>500</throttle>"));
  EXPECT_EQ(commands[1], "setbwlimits 500::");
  EXPECT_EQ(commands[2].rfind("BROKERCMD <XMLCMD><originator_jid>sup@broker</originator_jid><methodResponse>", 0), 0u) << commands[2];
  EXPECT_TRUE(contains(commands[2], "<member><name>cmdresultcode</name><value><int>0</int></value></member>"));
  EXPECT_TRUE(contains(commands[2], "<member><name>cmdresulttext</name><value>Success</value></member>"));
  EXPECT_TRUE(contains(commands[2], "<member><name>cmdcomplete</name><value>no</value></member>"));
  EXPECT_TRUE(contains(commands[2], "</methodResponse></XMLCMD>"));
  EXPECT_EQ(commands[3].rfind("BROKERCMD <XMLCMD><zdxbroadcastgenerate><stats><cmdname>setbandwidth</cmdname>", 0), 0u) << commands[3];
  EXPECT_EQ(session_->bandwidth_limit, 500);

  ASSERT_TRUE(server.sendOnControl(
      brokerLine("setbandwidth", "mgr2", "Resource_Broker:alpha", member("throttle", "<int>300</int>"), "slave")));
  // The second limit causes the same four steps, numbered 6 to 9.
  ASSERT_TRUE(received(server, "command: 9BROKERCMD "));
  commands = commandsFrom(server, 6);
  ASSERT_EQ(commands.size(), 4u);
  // The source was sent as "Resource_Broker:alpha"; the part up to the colon is gone from the
  // report.
  EXPECT_TRUE(contains(commands[0], "<cmdprocess>alpha</cmdprocess><cmdsource>mgr2</cmdsource>")) << commands[0];
  // The two limits belong to different managers, so the lower one, 300 against 500, is applied.
  EXPECT_EQ(commands[1], "setbwlimits 300::");
  // A limit of 0 removes that source: the GUI's 500 applies again.
  ASSERT_TRUE(server.sendOnControl(brokerLine("setbandwidth", "mgr2", "Resource_Broker:alpha", member("throttle", "<int>0</int>"))));
  ASSERT_TRUE(received(server, "command: 13BROKERCMD "));
  // Commands 10 to 13 belong to this removal, and the limits are the second of the four, hence 11.
  EXPECT_EQ(commandsFrom(server, 11).front(), "setbwlimits 500::");
  // The second report names the source applied.
  EXPECT_TRUE(contains(commandsFrom(server, 13).front(), "<cmdprocess>GUI</cmdprocess><cmdsource>mgr1</cmdsource>"));
  // The client's own bandwidth command meets the broker's limit and is handed it back as effective.
  broker_command_info own{};
  // The client's limit is far above the 500 already in force, so the 500 must stay the effective
  // one.
  own.throttle = 1000000;
  // With floor and ceiling at -1, the command sent below carries nothing after the throttle:
  // "setbwlimits 500::".
  own.floor = own.ceiling = -1;
  session_bandwidth_request* effective = nullptr;
  // On return effective points to a record that the caller has to free.
  tecl_session_set_bandwidth(session_, &own, &effective);
  ASSERT_NE(effective, nullptr);
  EXPECT_EQ(effective->throttle, 500);
  EXPECT_STREQ(effective->manager_name, "mgr1");
  EXPECT_EQ(effective->kind, 0);
  free(effective);
  ASSERT_TRUE(received(server, "command: 14setbwlimits 500::"));

  tecl_session_cancel(session_);
  EXPECT_EQ(finish(), COMPLETION_CANCELLED);
  // gtest evaluates the streamed text only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(server.faults().empty()) << server.faults().front();
}

// A method name that differs in case is answered with the fault 1010; a message holding only a
// methodResponse is not answered at all; setudpthreshold sets floor and ceiling.
TEST_F(BrokerCommandTest, UnknownMethodsAndResponsesAndUdpThreshold) {
  TransferServer server;
  start(server);
  std::string response = "command: BROKERCMD <XMLCMD><originator_jid>x</originator_jid><methodResponse><params/></methodResponse></XMLCMD>";
  // This message must not use up a command number. The next line's answer therefore arrives as
  // command 2, and the check for exactly one command shows that nothing else was sent.
  ASSERT_TRUE(server.sendOnControl(response));
  ASSERT_TRUE(server.sendOnControl(brokerLine("setBandwidth", "mgr1", "GUI", member("throttle", "<int>500</int>"))));
  ASSERT_TRUE(received(server, "command: 2BROKERCMD "));
  std::vector<std::string> commands = commandsFrom(server, 2);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(contains(commands[0], "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>1010</int>"
                                    "</value></member><member><name>faultString</name><value>Invalid message broker command "
                                    "received</value></member>"))
      << commands[0];
  EXPECT_TRUE(logged("This XML message is forwarded command resonse which is invalid and ignored"));

  ASSERT_TRUE(server.sendOnControl(
      brokerLine("setudpthreshold", "mgr1", "GUI", member("floor", "<int>100</int>") + member("ceiling", "<int>900</int>"))));
  ASSERT_TRUE(received(server, "command: 6BROKERCMD "));
  commands = commandsFrom(server, 3);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_TRUE(contains(commands[0], "<cmdname>requdpthreshold</cmdname>")) << commands[0];
  // The three fields are throttle, floor and ceiling. No throttle was given, so the first one is
  // empty.
  EXPECT_EQ(commands[1], "setbwlimits :100:900");
  EXPECT_EQ(session_->wan_floor, 100);
  EXPECT_EQ(session_->wan_ceiling, 900);
  tecl_session_cancel(session_);
  EXPECT_EQ(finish(), COMPLETION_CANCELLED);
}

// cancel: "Success" with cmdcomplete "yes", the command forwarded with cmd_origin controller, the
// client notified with type 4, then the session's own cancel, ending with the cancel code.
TEST_F(BrokerCommandTest, CancelIsAnsweredForwardedAndEndsTheTransfer) {
  TransferServer server;
  start(server);
  // The originator is passed already escaped. The answer and the forwarded command must carry
  // exactly this form, neither bare nor escaped a second time.
  ASSERT_TRUE(server.sendOnControl(brokerLine("cancel", "mgr1", "GUI", "", "supervisor", "a&lt;b&gt;&amp;c")));
  // The broker's cancel ends the transfer by itself, so no cancel call is made from the test
  // before finish().
  EXPECT_EQ(finish(), COMPLETION_CANCELLED);
  ASSERT_TRUE(received(server, "command: 4BROKERCMD "));
  const std::vector<std::string> commands = commandsFrom(server, 2);
  // Command 2 is the answer, 3 the forwarded broker command and 4 the session's own cancel, whose
  // originator is "sdk".
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].rfind("BROKERCMD <XMLCMD><originator_jid>a&lt;b&gt;&amp;c</originator_jid><methodResponse>", 0), 0u)
      << commands[0];
  EXPECT_TRUE(contains(commands[0], "<member><name>cmdresulttext</name><value>Success</value></member>"));
  EXPECT_TRUE(contains(commands[0], "<member><name>cmdcomplete</name><value>yes</value></member>"));
  EXPECT_EQ(commands[1].rfind("BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>a&lt;b&gt;&amp;c</originator_jid>"
                              "<methodCall><methodName>cancel</methodName>",
                              0),
            0u)
      << commands[1];
  EXPECT_EQ(commands[2].rfind("BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>sdk</originator_jid>", 0), 0u);
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  // Stops here if no command was notified, because back() needs a list that is not empty.
  ASSERT_FALSE(recorder_.commands.empty());
  EXPECT_EQ(recorder_.commands.back().command_type, 2);
  EXPECT_STREQ(recorder_.commands.back().manager_name, "mgr1");
}

// componentwait notifies the client only when a slave sends it; componentrun from a slave with a
// released run applies its initial limit and reports it.
TEST_F(BrokerCommandTest, ComponentCommandsFromSlavesOnly) {
  TransferServer server;
  start(server);
  ASSERT_TRUE(server.sendOnControl(brokerLine("componentwait", "mgr1", "GUI", member("queuetimeestimate", "<int>30</int>"))));
  ASSERT_TRUE(server.sendOnControl(
      brokerLine("componentwait", "mgr1", "GUI", member("queuetimeestimate", "<int>40</int>"), "slave")));
  ASSERT_TRUE(server.sendOnControl(brokerLine("componentrun", "mgr1", "q", member("throttle", "<int>700</int>"), "slave")));
  // Three lines were sent but only commands 2 and 3 follow, both from componentrun. The two
  // componentwait lines cause no outgoing command.
  ASSERT_TRUE(received(server, "command: 3BROKERCMD "));
  const std::vector<std::string> commands = commandsFrom(server, 2);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], "setbwlimits 700::");
  EXPECT_TRUE(contains(commands[1], "<cmdname>componentrun</cmdname>")) << commands[1];
  tecl_session_cancel(session_);
  EXPECT_EQ(finish(), COMPLETION_CANCELLED);
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  // The estimate of 30 came with the default origin, supervisor, and 40 came from a slave. Only 40
  // may appear in the client's notifications.
  std::vector<int64_t> waits;
  int runs = 0;
  for (const auto& c : recorder_.commands) {
    if (c.command_type == 3) waits.push_back(c.queue_time_estimate);
    if (c.command_type == 4 && c.run_released == 1) ++runs;
  }
  EXPECT_EQ(waits, std::vector<int64_t>{40});
  EXPECT_GE(runs, 1);
}

}  // namespace
