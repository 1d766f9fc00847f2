// The control-channel protocol end to end against the test transfer server: the ZDX_ and execute
// lines and the package definition as the server receives them, the control states 1 to 6 with the
// TLS restart, the failure table with its completion codes, cancel, heartbeats on a shortened
// period, the terminate sequence's first code, and statistics copies.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/msg_catalog.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sock_service.h"
#include "engine/session/broker_command_info.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_channel.h"
#include "engine/session/tecl_session_internal.h"
#include "tests/engine/support/SessionTestHooks.h"
#include "tests/engine/support/SessionTestSetup.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

namespace {

using engine_test::hold_manifest;

struct Recorder {
  std::mutex mutex;
  std::vector<int32_t> codes;
  std::vector<int32_t> control_states;  // values of control channel status notifications
};

using engine_test::log_line;

void on_notify(notify_client_record* record, int32_t type, void* payload) {
  auto* recorder = static_cast<Recorder*>(record->client);
  std::lock_guard<std::mutex> lock(recorder->mutex);
  if (type == NOTIFY_CONTROL_CHANNEL_STATUS) recorder->control_states.push_back(static_cast<int32_t>(reinterpret_cast<intptr_t>(payload)));
}

class SessionControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_test::set_up_session_suite(); }

  void SetUp() override {
    system_ = engine_test::report_through_message_system(callbacks_, &recorder_, engine_test::record_code<Recorder>);
    ASSERT_NE(system_, nullptr);
    callbacks_.log = {log_line, nullptr};
    callbacks_.verbose_log = {log_line, nullptr};
    client_ = {&recorder_, on_notify};
    properties_ = prop_table_create();
    set("user", "tester");
    set("password", "secret");
    set("mode", "send");
    set("transport", "tcp");
    set("destination_dir", "/in");
    set("files", folder_.write("a.txt", "a"));
  }

  void TearDown() override {
    tecl_session_destroy(session_);
    prop_table_free(properties_);
    msg_system_free(system_);
    session_set_heartbeat_period_ms(0);
  }

  void set(const std::string& name, const std::string& value) { engine_test::set_property(properties_, name, value); }

  // Creates the session and logs it on to the server.
  void logOn(const TransferServer& server) {
    set("ca_certificate", server.caCertificatePem());
    set("url_list", "cvtcp://localhost:" + std::to_string(server.port()));
    session_ = tecl_session_create(properties_, "session", nullptr, &callbacks_, &client_);
    ASSERT_NE(session_, nullptr);
    tecl_session_set_walk_callback(session_, hold_manifest);
    ASSERT_EQ(tecl_session_run(session_, prop_table_copy(properties_)), TECL_RUN_LOGGED_ON);
  }

  // Runs the transfer on a registered thread of its own.
  std::future<int32_t> start() {
    return std::async(std::launch::async, [this] {
      sys_thread_register();
      const int32_t code = tecl_session_perform_transfer(session_, host_);
      sys_thread_unregister();
      return code;
    });
  }

  // The transfer's completion code; after 20 s the transfer is cancelled and -999 returned.
  int32_t finish(std::future<int32_t>& transfer) {
    if (transfer.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return transfer.get();
    session_terminate_transfer(session_, -999);
    transfer.get();
    return -999;
  }

  // Waits (at most 2 s) for the message system to have passed the code on.
  bool reported(int32_t code) { return engine_test::code_arrives(recorder_, code); }

  static bool sentLine(const TransferServer& server, const std::string& line) {
    return server.transcript().waitFor([&](const std::vector<TranscriptEntry>& entries) {
      for (const auto& e : entries)
        if (e.channel == Channel::control && e.direction == Direction::sent && e.text == line) return true;
      return false;
    });
  }

  // Waits until the session has reported "slave agent active".
  bool waitActive(const TransferServer& server) {
    if (!sentLine(server, "#agent_started")) return false;
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        if (!recorder_.control_states.empty() && recorder_.control_states.back() == CONTROL_AGENT_ACTIVE) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The control states as notified once the terminating state (8) arrived: notifications travel on
  // the session's notifications thread, so the last one can come after the transfer returned.
  std::vector<int32_t> statesAfterEnd() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        if (!recorder_.control_states.empty() && recorder_.control_states.back() == CONTROL_TERMINATING)
          return recorder_.control_states;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    return recorder_.control_states;
  }

  TempFolder folder_;
  Recorder recorder_;
  msg_system* system_ = nullptr;
  tecl_callbacks callbacks_{};
  notify_client_record client_{};
  prop_table* properties_ = nullptr;
  tecl_session* session_ = nullptr;
  char host_[TECL_SERVER_HOST_BUFFER_SIZE] = "";
};

// An upload runs to "slave agent active" over the TLS restart; the server gets every line byte for
// byte; a cancel then ends it with 59 within a second and the cancel is the next numbered command.
TEST_F(SessionControlTest, UploadReachesActiveAndCancelEndsIt) {
  TransferServer server;
  logOn(server);
  auto transfer = start();
  ASSERT_TRUE(waitActive(server));
  const auto cancelled = std::chrono::steady_clock::now();
  tecl_session_cancel(session_);
  EXPECT_EQ(finish(transfer), COMPLETION_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
  EXPECT_TRUE(reported(41140));
  EXPECT_STREQ(host_, "localhost");
  tecl_session_cancel(session_);  // a second cancel does nothing

  ASSERT_TRUE(server.transcript().waitFor([](const std::vector<TranscriptEntry>& entries) {
    for (const auto& e : entries)
      if (e.direction == Direction::received && e.text.rfind("command: 2BROKERCMD", 0) == 0) return true;
    return false;
  }));
  const std::vector<std::string> received = server.transcript().lines(Channel::control);
  std::string all;
  for (const auto& line : received) all += line + "\n";
  char expected_head[1024];
  snprintf(expected_head, sizeof expected_head,
           "ZDX_LOGBASE=session\nZDX_AGENT_PROTOCOL=%d\nZDX_MASTER_HOST=%s\nZDX_MASTER_USER=\"%s\"\n"
           "ZDX_MASTER_SYSTEM_TYPE=windows\nZDX_USE_DATACHANNEL=yes\nZDX_STREAM_TERM_MSG_SUPPORT=yes\n"
           "ZDX_STATISTICS_PERIOD=1\nZDX_HEARTBEATS=REQUESTED\n"
           "execute zdx_file_agnt -target -sslauth serveronly -encryption high -slave -streams 2 -cleanlogs \n",
           CHANNEL_PROTOCOL_VERSION, session_->local_host, session_->local_account);
  EXPECT_NE(all.find(expected_head), std::string::npos) << all;

  const std::vector<std::string> package = server.packageLines();
  ASSERT_FALSE(package.empty());
  EXPECT_EQ(package.front(), "file_transfer_type push");
  EXPECT_EQ(package.back(), "End_Of_Transaction");
  // The package definition's two numbered commands and then the cancel, each with its empty line.
  std::vector<std::string> commands;
  for (const auto& line : received)
    if (line.rfind("command: ", 0) == 0 && line != "command: heartbeat") commands.push_back(line);
  ASSERT_EQ(commands.size(), 3u) << all;
  EXPECT_EQ(commands[0], "command: 0setbwlimits 0::");
  EXPECT_EQ(commands[1].rfind("command: 1BROKERCMD <", 0), 0u);
  EXPECT_EQ(commands[2].rfind("command: 2BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin>", 0), 0u);
  EXPECT_NE(all.find("command: 0setbwlimits 0::\n\n"), std::string::npos);
  EXPECT_TRUE(server.faults().empty()) << server.faults().front();

  EXPECT_EQ(statesAfterEnd(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 8}));
}

// "unsigned" sends the encryption word "off" and goes from execute straight to state 4.
TEST_F(SessionControlTest, UnsignedSkipsTheTlsRestart) {
  TransferServer server;
  set("encrypt", "unsigned");
  logOn(server);
  auto transfer = start();
  ASSERT_TRUE(waitActive(server));
  tecl_session_cancel(session_);
  EXPECT_EQ(finish(transfer), COMPLETION_CANCELLED);
  const auto received = server.transcript().lines(Channel::control);
  bool found = false;
  for (const auto& line : received)
    found |= line == "execute zdx_file_agnt -target -sslauth serveronly -encryption off -slave -streams 2 -cleanlogs ";
  EXPECT_TRUE(found);
  EXPECT_EQ(statesAfterEnd(), (std::vector<int32_t>{4, 5, 6, 8}));
}

// Each failure the server can inject, with the completion code it ends in.
TEST_F(SessionControlTest, FailureTable) {
  const std::string long_host(129, 'h');
  struct Case {
    const char* name;
    std::string on_line;
    std::string bytes;
    Injection::When when;
    bool drop;
    int32_t code;
    int32_t reported;
  } cases[] = {
      {"end of file before the transfer", "", "", Injection::When::after, true, COMPLETION_CONNECTION, 0},
      {"process controller message", "execute ", "zdx_pc: x\n", Injection::When::instead, false, COMPLETION_AUTHORIZATION, 0},
      {"record 30011", "execute ", "_ms=agent\xfe" "_si=x\xfe" "_mid=30011\xfe" "_sev=0\xfe\n", Injection::When::instead, false,
       COMPLETION_INVALID_DESTINATION, 0},
      {"prepackage fails", "End_Of_Transaction", "#agent_prepackage_fails\n", Injection::When::instead, false, COMPLETION_PREPACKAGE,
       41139},
      {"host name too long", "End_Of_Transaction", "hostname: " + long_host + "\n", Injection::When::instead, false,
       COMPLETION_TRANSFER_ERRORS, 60148},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferServerOptions options;
    if (c.drop) {
      LinkFault fault;
      fault.channel = Channel::control;
      fault.dropAfterSent = 0;
      options.faults.push_back(fault);
    } else {
      Injection injection;
      injection.channel = Channel::control;
      injection.onLine = c.on_line;
      injection.bytes = c.bytes;
      injection.when = c.when;
      options.injections.push_back(injection);
    }
    TransferServer server(options);
    logOn(server);
    auto transfer = start();
    EXPECT_EQ(finish(transfer), c.code);
    if (c.reported != 0) {
      EXPECT_TRUE(reported(c.reported));
    }
    tecl_session_destroy(session_);
    session_ = nullptr;
  }
}

// With the server silent after "#agent_started", three shortened heartbeat periods end the transfer
// with the silence code; heartbeats go out every period while the agent asked for them.
TEST_F(SessionControlTest, SilenceEndsTheTransfer) {
  TransferServerOptions options;
  options.heartbeatInterval = std::chrono::milliseconds(0);
  TransferServer server(options);
  session_set_heartbeat_period_ms(100);
  logOn(server);
  auto transfer = start();
  EXPECT_EQ(finish(transfer), COMPLETION_HEARTBEAT);
  EXPECT_TRUE(reported(60065));
  int heartbeats = 0;
  for (const auto& line : server.transcript().lines(Channel::control)) heartbeats += line == "command: heartbeat";
  EXPECT_GE(heartbeats, 1);
}

// The heartbeat re-arms before the agent is active: a server that stalls while launching ends in 45.
TEST_F(SessionControlTest, StallWhileLaunchingEndsInSilence) {
  TransferServerOptions options;
  Injection stall;
  stall.channel = Channel::control;
  stall.onLine = "execute ";
  stall.when = Injection::When::stall;
  options.injections.push_back(stall);
  TransferServer server(options);
  session_set_heartbeat_period_ms(100);
  logOn(server);
  auto transfer = start();
  EXPECT_EQ(finish(transfer), COMPLETION_HEARTBEAT);
}

// The first code recorded stays; statistics copies carry a snapshot time and no transport figures
// without channels.
TEST_F(SessionControlTest, TerminateKeepsTheFirstCodeAndStatsCopies) {
  TransferServer server;
  logOn(server);
  tecl_session_stats stats{};
  tecl_session_get_stats(session_, &stats);
  EXPECT_GT(stats.snapshot_time, 0);
  session_terminate_transfer(session_, COMPLETION_MANIFEST);
  session_terminate_transfer(session_, COMPLETION_CANCELLED);
  EXPECT_EQ(session_->completion_code, COMPLETION_MANIFEST);
  EXPECT_EQ(tecl_session_perform_transfer(session_, nullptr), COMPLETION_MANIFEST);
  tecl_session_get_stats(session_, &stats);
  EXPECT_EQ(stats.control_channel.packets_sent, 0u);
  EXPECT_GT(stats.end_time, 0);
  tecl_session_get_stats(nullptr, &stats);
  tecl_session_get_stats(session_, nullptr);
}

// The completion check of a sending session waits for the manifest exchange, then asks the agent
// with "postpackage"; the agent's "complete" code goes through exit-code switching.
TEST_F(SessionControlTest, CompletionCheckAndAgentCompletion) {
  struct Case {
    const char* name;
    std::optional<int> server_code;  // replaces the server's 0 and 32
    int32_t post_errors, permission_errors, files_failed, files_missing;
    const char* postpackage;
    int32_t expected;
  } cases[] = {
      {"success", std::nullopt, 0, 0, 0, 0, "command: postpackage normal", 0},
      {"errors, all permission", std::nullopt, 1, 2, 2, 0, "command: postpackage error", COMPLETION_PERMISSION},
      {"missing files", std::nullopt, 1, 0, 0, 1, "command: postpackage error", COMPLETION_MISSING_FILE},
      {"agent code 5", 5, 0, 0, 0, 0, "command: postpackage normal", 5},
      {"complete -1 is a protocol error", -1, 0, 0, 0, 0, "command: postpackage normal", COMPLETION_COMMUNICATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferServerOptions options;
    options.completionCode = c.server_code;
    TransferServer server(options);
    logOn(server);
    auto transfer = start();
    ASSERT_TRUE(waitActive(server));
    session_lock_control(session_);
    session_->state = SESSION_ACTIVE;
    session_unlock_control(session_);
    session_lock_stats(session_);
    session_->stats.files_to_transfer = 3;
    session_->stats.files_transferred = 3 - c.files_failed - c.files_missing;
    session_->stats.files_failed = c.files_failed;
    session_->stats.files_missing = c.files_missing;
    session_->stats.permission_errors = c.permission_errors;
    session_->stats.post_processing_errors = c.post_errors;
    session_unlock_stats(session_);

    session_check_active_complete(session_);  // the manifest exchange is not done yet
    EXPECT_EQ(session_->state, SESSION_ACTIVE);
    session_set_manifest_done(session_);
    EXPECT_EQ(session_->state, SESSION_WAITING_AGENT_COMPLETION);
    session_check_active_complete(session_);  // acts once
    EXPECT_EQ(finish(transfer), c.expected);
    int postpackages = 0;
    for (const auto& line : server.transcript().lines(Channel::control)) postpackages += line.rfind("command: postpackage", 0) == 0;
    EXPECT_EQ(postpackages, 1);
    EXPECT_TRUE(server.transcript().waitFor([&](const std::vector<TranscriptEntry>& entries) {
      for (const auto& e : entries)
        if (e.direction == Direction::received && e.text == c.postpackage) return true;
      return false;
    }));
    if (c.expected == COMPLETION_COMMUNICATION) {
      EXPECT_TRUE(reported(41133));
    }
    tecl_session_destroy(session_);
    session_ = nullptr;
  }
}

// A receiving session completes from state 3 and sends one statistics line before "postpackage".
TEST_F(SessionControlTest, ReceivingSessionCompletionSendsStatistics) {
  TransferServer server;
  set("mode", "receive");
  set("files", "a.txt");
  logOn(server);
  auto transfer = start();
  ASSERT_TRUE(waitActive(server));
  session_lock_control(session_);
  session_->state = SESSION_WAITING_ACTIVE_COMPLETION;
  session_unlock_control(session_);
  session_lock_stats(session_);
  session_->stats.files_to_transfer = 1;
  session_->stats.files_skipped = 1;
  session_unlock_stats(session_);
  session_check_active_complete(session_);
  session_check_active_complete(session_);
  EXPECT_EQ(finish(transfer), 0);
  std::vector<std::string> tail;
  for (const auto& line : server.transcript().lines(Channel::control))
    if (line.rfind("stats_update:", 0) == 0 || line.rfind("command: postpackage", 0) == 0) tail.push_back(line);
  EXPECT_EQ(tail, (std::vector<std::string>{"stats_update: tgtflbytes=0", "command: postpackage normal"}));
  EXPECT_EQ(server.packageLines().front(), "file_transfer_type pull");
}

// Bandwidth and WAN commands reach the agent as the next numbered commands; a WAN command with both
// values negative sends nothing.
TEST_F(SessionControlTest, BandwidthCommandsReachTheAgent) {
  TransferServer server;
  logOn(server);
  auto transfer = start();
  ASSERT_TRUE(waitActive(server));
  broker_command_info record{};
  record.command_type = 0;
  record.throttle = 1000000;
  record.floor = -1;
  record.ceiling = -1;
  session_bandwidth_request* effective = reinterpret_cast<session_bandwidth_request*>(&record);
  tecl_session_set_bandwidth(session_, &record, &effective);
  EXPECT_EQ(effective, nullptr);  // no bandwidth table: no effective entry
  EXPECT_EQ(session_->bandwidth_limit, 1000000);
  record.command_type = 1;
  record.floor = -1;
  tecl_session_set_bandwidth(session_, &record, nullptr);  // nothing to change
  record.floor = 100;
  tecl_session_set_bandwidth(session_, &record, nullptr);
  EXPECT_EQ(session_->wan_floor, 100);
  ASSERT_TRUE(server.transcript().waitFor([](const std::vector<TranscriptEntry>& entries) {
    for (const auto& e : entries)
      if (e.direction == Direction::received && e.text == "command: 3setbwlimits :100:") return true;
    return false;
  }));
  tecl_session_cancel(session_);
  EXPECT_EQ(finish(transfer), COMPLETION_CANCELLED);
  std::vector<std::string> commands;
  for (const auto& line : server.transcript().lines(Channel::control))
    if (line.rfind("command: 2", 0) == 0 || line.rfind("command: 3", 0) == 0) commands.push_back(line);
  EXPECT_EQ(commands, (std::vector<std::string>{"command: 2setbwlimits 1000000::", "command: 3setbwlimits :100:"}));
  EXPECT_TRUE(server.faults().empty());
}

}  // namespace
