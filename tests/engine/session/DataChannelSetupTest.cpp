// The data channel's set-up end to end against the test transfer server: on "data_channel_port: K"
// the server gets a second connection with the same dialogue and logon, then "agent_portconnect K",
// the TLS restart for "high" (skipped for "unsigned"), and "#data_channel_started" makes the session
// active with both streams idle, whether it comes before or after "#agent_started"; the data
// channel's logon sends none of the caller's properties; a 65000-byte element is taken whole and a
// length field of 65533 ends the transfer with 38.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
#include "engine/session/notify_context.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_session_internal.h"
#include "tests/engine/support/SessionTestSetup.h"
#include "tests/engine/transfer_server/TransferServer.h"
#include "tests/support/TempFolder.h"

namespace {

// The server takes the upload's manifest and never answers it: the session stays active until it is
// cancelled.
TransferServerOptions holdingManifest(TransferServerOptions options = {}) {
  options.injections.push_back({Channel::data, "", 1, "", Injection::When::stall});
  return options;
}

struct Recorder {
  std::mutex mutex;
  std::vector<int32_t> data_states;     // values of data channel status notifications
  std::vector<int32_t> session_states;  // values of session status notifications
  std::vector<std::string> order;       // "data <state>" and "control <state>" as they came
  std::vector<int32_t> codes;           // catalog codes passed on by the message system
};

int quiet(void*, const char*, ...) { return 0; }

// The session log's lines about completed elements.
std::mutex g_elements_mutex;
std::vector<std::string> g_elements;

int element_log(void*, const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (strncmp(line, "Received a complete", 19) == 0) {
    std::lock_guard<std::mutex> lock(g_elements_mutex);
    g_elements.push_back(line);
  }
  return 0;
}

void on_notify(notify_client_record* record, int32_t type, void* payload) {
  auto* recorder = static_cast<Recorder*>(record->client);
  const auto value = static_cast<int32_t>(reinterpret_cast<intptr_t>(payload));
  std::lock_guard<std::mutex> lock(recorder->mutex);
  if (type == NOTIFY_DATA_CHANNEL_STATUS) {
    recorder->data_states.push_back(value);
    recorder->order.push_back("data " + std::to_string(value));
  }
  if (type == NOTIFY_CONTROL_CHANNEL_STATUS) recorder->order.push_back("control " + std::to_string(value));
  if (type == NOTIFY_SESSION_STATUS) recorder->session_states.push_back(value);
}

class DataChannelSetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_test::set_up_session_suite(); }

  void SetUp() override {
    system_ = engine_test::report_through_message_system(callbacks_, &recorder_, engine_test::record_code<Recorder>);
    ASSERT_NE(system_, nullptr);
    callbacks_.log = {element_log, nullptr};
    std::lock_guard<std::mutex> lock(g_elements_mutex);
    g_elements.clear();
    callbacks_.verbose_log = {quiet, nullptr};
    client_ = {&recorder_, on_notify};
    properties_ = prop_table_create();
    set("user", "tester");
    set("password", "secret");
    set("mode", "send");
    set("transport", "tcp");
    set("destination_dir", "/in");
    set("file_crypt_config", "key-never-sent-to-the-server");
    set("files", folder_.write("a.txt", "a"));
  }

  void TearDown() override {
    tecl_session_destroy(session_);
    prop_table_free(properties_);
    msg_system_free(system_);
    session_set_heartbeat_period_ms(0);
  }

  void set(const std::string& name, const std::string& value) { engine_test::set_property(properties_, name, value); }

  void logOn(const TransferServer& server) {
    set("ca_certificate", server.caCertificatePem());
    set("url_list", "cvtcp://localhost:" + std::to_string(server.port()));
    session_ = tecl_session_create(properties_, "session", nullptr, &callbacks_, &client_);
    ASSERT_NE(session_, nullptr);
    // The run's parameter table is the session's own: what goes to the server as "itc_param".
    prop_table* parameters = prop_table_create();
    engine_test::set_property(parameters, "user", "tester");
    ASSERT_EQ(tecl_session_run(session_, parameters), TECL_RUN_LOGGED_ON);
  }

  std::future<int32_t> start() {
    return std::async(std::launch::async, [this] {
      sys_thread_register();
      const int32_t code = tecl_session_perform_transfer(session_, host_);
      sys_thread_unregister();
      return code;
    });
  }

  // Polls the condition for up to 20 seconds (a bound for a hang, never waited out when all is well).
  static bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool waitSessionActive() {
    return waitFor([this] {
      std::lock_guard<std::mutex> lock(recorder_.mutex);
      for (int32_t s : recorder_.session_states)
        if (s == SESSION_ACTIVE) return true;
      return false;
    });
  }

  size_t position(const std::string& entry) {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    for (size_t i = 0; i < recorder_.order.size(); ++i)
      if (recorder_.order[i] == entry) return i;
    return SIZE_MAX;
  }

  bool reported(int32_t code) { return engine_test::code_arrives(recorder_, code); }

  // before_cancel: what must have happened in the active session before the cancel (it is waited for).
  void runToActiveAndCancel(TransferServer& server, const std::vector<int32_t>& expected_data_states,
                            const std::function<bool()>& before_cancel = nullptr) {
    logOn(server);
    auto transfer = start();
    ASSERT_TRUE(waitSessionActive());
    if (before_cancel) {
      ASSERT_TRUE(waitFor(before_cancel));
    }
    // Both streams left state 0; the upload's manifest stream may already wait for responses.
    session_lock_data(session_);
    EXPECT_TRUE(session_->streams[0].state == STREAM_IDLE || session_->streams[0].state == STREAM_RECEIVING_RESPONSES);
    EXPECT_EQ(session_->streams[1].state, STREAM_IDLE);
    session_unlock_data(session_);
    tecl_session_cancel(session_);
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(transfer.get(), COMPLETION_CANCELLED);

    const std::vector<std::string> data = server.transcript().lines(Channel::data);
    ASSERT_FALSE(data.empty());
    // The same dialogue and logon as the control channel, then the bridge request.
    EXPECT_EQ(data.front().rfind("connect localhost itc ", 0), 0u) << data.front();
    bool portconnect = false;
    for (const std::string& line : data) {
      if (line == "agent_portconnect 40001") portconnect = true;
      EXPECT_EQ(line.find("key-never-sent-to-the-server"), std::string::npos) << line;
      EXPECT_EQ(line.find("url_list"), std::string::npos) << line;
    }
    EXPECT_TRUE(portconnect);
    size_t logons = 0;
    for (const auto& entry : server.transcript().entries())
      if (entry.kind == EntryKind::event && entry.text == "logon accepted tester") ++logons;
    EXPECT_EQ(logons, 2u);
    EXPECT_TRUE(server.faults().empty()) << server.faults().front();
    // Notifications travel on the session's notifications thread: the last state can arrive after the
    // transfer returned.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        if (recorder_.data_states.size() >= expected_data_states.size()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    EXPECT_EQ(recorder_.data_states, expected_data_states);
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

TEST_F(DataChannelSetupTest, HighRestartsTlsAndBecomesActive) {
  TransferServer server(holdingManifest());
  runToActiveAndCancel(server, {1, 2, 3, 4, 5, 6});
}

TEST_F(DataChannelSetupTest, UnsignedSkipsTheRenegotiation) {
  set("encrypt", "unsigned");
  TransferServer server(holdingManifest());
  runToActiveAndCancel(server, {4, 5, 6});
}

// "#data_channel_started" before "#agent_started": the data channel stays silent until the agent
// has started (here on the first heartbeat, long after the data channel is up), then the session
// becomes active.
TEST_F(DataChannelSetupTest, DataChannelStartedBeforeTheAgentActivatesOnTheAgentLine) {
  TransferServerOptions options;
  options.injections.push_back({Channel::control, "End_Of_Transaction", -1,
                                "hostname: localhost\ndata_channel_port: 40001\n", Injection::When::instead});
  options.injections.push_back({Channel::control, "command: heartbeat", -1, "#agent_started\n", Injection::When::after});
  session_set_heartbeat_period_ms(2000);
  set("encrypt", "unsigned");
  TransferServer server(holdingManifest(options));
  runToActiveAndCancel(server, {4, 5, 6});
  EXPECT_LT(position("data 5"), position("control " + std::to_string(CONTROL_AGENT_ACTIVE)));
}

// Elements after "#data_channel_started": one of 65000 bytes (past the 64004 bytes a send payload
// may use; a keep-alive, which an upload ignores) is taken whole; a length field of 65533 ends the
// transfer with 38 after 41113.
TEST_F(DataChannelSetupTest, ReceivedElementLengths) {
  std::string large("\x1f\x01\xfd\xe8", 4);
  large.append(65000, 'z');
  {
    TransferServerOptions options;
    options.injections.push_back({Channel::data, "agent_portconnect", -1, large, Injection::When::after});
    set("encrypt", "unsigned");
    TransferServer server(holdingManifest(options));
    // The element comes behind "#data_channel_started": the session may be active before it arrived.
    runToActiveAndCancel(server, {4, 5, 6}, [] {
      std::lock_guard<std::mutex> lock(g_elements_mutex);
      return !g_elements.empty();
    });
    std::lock_guard<std::mutex> lock(g_elements_mutex);
    ASSERT_EQ(g_elements.size(), 1u);
    EXPECT_EQ(g_elements[0], "Received a complete 'data channel keep alive' (31) data element for stream 1, seq=0, length 65000\n");
  }
  tecl_session_destroy(session_);
  session_ = nullptr;
  TransferServerOptions options;
  options.injections.push_back(
      {Channel::data, "agent_portconnect", -1, std::string("\x02\x01\xff\xfd", 4), Injection::When::after});
  TransferServer server(options);
  logOn(server);
  auto transfer = start();
  ASSERT_EQ(transfer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(transfer.get(), COMPLETION_COMMUNICATION);
  EXPECT_TRUE(reported(41113));
}

}  // namespace
