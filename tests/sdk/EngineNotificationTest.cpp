/*
 * Plays the engine's part towards a transfer object and checks what the transfer makes of
 * messages, notifications and statistics blocks. A typical test forces a state on a ProbeTransfer,
 * attaches a Recording and calls the engine entry points; the transfer turns these into errors,
 * state changes, events, progress and log lines, which the Recording collects. Notifications carry
 * a type and one 64-bit value, often the address of a record whose layout depends on the type.
 * Where a Recording is checked, the transfer lives in an inner scope, so it is gone and can add
 * nothing more by then.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/prop_table.h"
#include "engine/session/broker_command_info.h"
#include "sdk/NetworkInfoProvider.h"
#include "sdk/Transfer.h"
#include "tests/sdk/support/FakeEngine.h"
#include "tests/sdk/support/TransferProbe.h"

namespace {

using sdk_test::ProbeTransfer;
using sdk_test::Recording;

const std::string P = "com.tessarin.interactivetransfer.engine.";

class EngineNotification : public sdk_test::EngineThreadTest {
 protected:
  void SetUp() override {
    EngineThreadTest::SetUp();
    fake_engine::reset();
  }
};

// Packs a pointer into the integer that is passed with a notification. No type or lifetime goes
// with it, so the record must match the notification type and stay alive for the whole call.
uint64_t address(const void* record) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record)); }

broker_command_info command(int32_t type, const std::string& manager) {
  broker_command_info c{};
  c.command_type = type;
  // Copying at most size - 1 bytes into the zeroed struct leaves a final zero byte in place, so
  // even an overlong name stays terminated.
  std::strncpy(c.manager_name, manager.c_str(), sizeof c.manager_name - 1);
  std::strncpy(c.command_source, "queue-src", sizeof c.command_source - 1);
  return c;
}

// One engine message in one state: the error it gives, if any.
TEST_F(EngineNotification, MessageCodesBecomeErrorsByState) {
  // The same code can matter in one state and not in another: 41502 is an error while CONNECTING
  // but not once CONNECTED, and 60065 is one in CONNECTED but not in TRANSFERRING. Rows with the
  // text "engine says" expect the engine's own wording to be passed on; the other error rows
  // expect a fixed sentence.
  const struct {
    int code;
    int state;
    int errorType;  // 0: no error
    const char* text;
  } cases[] = {
      {41502, Plx::CONNECTING, Plx::HOST_NOT_FOUND_ERROR, "Unable to establish a connection to the Tessarin Server."},
      {41502, Plx::CONNECTED, 0, nullptr},
      {41300, Plx::STARTED, Plx::HOST_NOT_FOUND_ERROR, "Unable to establish a connection to the Tessarin Server."},
      {60065, Plx::CONNECTED, Plx::LOST_HEART_BEAT, "The connection to the Tessarin Server was lost.'"},
      {60065, Plx::TRANSFERRING, 0, nullptr},
      {41111, Plx::CONNECTED, Plx::DATA_CHANNEL_TO_SERVER_FAILURE,
       "Unable to establish a connection to the Tessarin Server."},
      {41001, Plx::QUEUED, 0, nullptr},
      {41028, Plx::TRANSFERRING, Plx::NO_FILES_TO_DOWNLOAD, "engine says"},
      {30151, Plx::TRANSFERRING, Plx::FILE_ENTRY_CANNOT_BE_OPENED, "engine says"},
      {41015, Plx::CANCELING, Plx::CERTIFICATE_REJECTED, " Tessarin Server's SSL certificate was rejected."},
      {9166, Plx::IDLE, Plx::INVALID_CREDENTIALS, "Transfer authentication error due to invalid credentials."},
      {41107, Plx::CONNECTING, Plx::ERROR_CREATING_SSL_CONTEXT,
       "Transfer authentication error due to an SSL communication error with the Tessarin Server."},
      {12345, Plx::CONNECTING, 0, nullptr},
  };
  for (const auto& c : cases) {
    Recording recording;
    {
      ProbeTransfer transfer(1);
      recording.attach(transfer);
      transfer.forceState(c.state);
      transfer.onEngineMessage(c.code, "engine says");
    }
    EXPECT_NE(std::string::npos, recording.allLines().find("engine says\n")) << c.code;  // always logged
    if (c.errorType == 0) {
      EXPECT_TRUE(recording.errors.empty()) << c.code << " in " << c.state;
      continue;
    }
    ASSERT_EQ(1u, recording.errors.size()) << c.code;
    EXPECT_EQ(static_cast<uint64_t>(c.errorType), recording.errors[0]->getErrorType()) << c.code;
    EXPECT_EQ(c.text, recording.errors[0]->getErrorMessage()) << c.code;
  }
}

TEST_F(EngineNotification, Code60150IsLoggedOnlyWhenVerbose) {
  for (const bool verbose : {false, true}) {
    Recording recording;
    {
      ProbeTransfer transfer(1);
      recording.attach(transfer);
      transfer.setVerboseLogging(verbose);
      transfer.onEngineMessage(60150, "chatter");
    }
    // Compares two booleans: with verbose on, the log must be exactly this line; with it off,
    // anything but this line passes.
    EXPECT_EQ(verbose, recording.allLines() == "chatter\n");
  }
}

// One notification in one state: the state afterwards and the event published.
TEST_F(EngineNotification, NotificationsGiveStatesAndEvents) {
  // The bandwidth source is decided by the manager name: the local host name gives LOCAL, and host
  // plus .other gives REMOTE. The published throttle is the record's value times 8, so 1000
  // becomes 8000 and 5 becomes 40.
  const std::string host = Plx::localHostName();
  broker_command_info bandwidth = command(0, host);
  bandwidth.throttle = 1000;
  broker_command_info remoteBandwidth = command(0, host + ".other");
  remoteBandwidth.throttle = 5;
  broker_command_info cancel = command(2, "mgr");
  broker_command_info wait = command(3, "mgr");
  wait.queue_time_estimate = 30;
  broker_command_info threshold = command(1, "mgr");
  // The fields are protocol, server and relay. Equal server and relay names mean a direct
  // connection and leave used_relay blank; a different third field is reported as the relay.
  // Protocol 1 is published as cvtcp and 2 as cvwan, while 7 comes out as unknown.
  Plx::EngineConnectionRecord tcp{1, "srv.test", "srv.test"};
  Plx::EngineConnectionRecord relayed{2, "srv.test", "relay.test"};
  Plx::EngineConnectionRecord odd{7, "srv.test", "srv.test"};
  const char* file = "dir/a.txt";

  // Command records all arrive as type 4 and are told apart by command_type. Cancelling takes
  // precedence: in CANCELING, a session becoming active, a wait or a file start neither moves the
  // state nor publishes an event.
  const struct {
    const char* name;
    int state;
    int type;
    uint64_t value;
    int stateAfter;
    int eventType;  // -1: no event
    std::map<std::string, std::string> properties;
    std::string message;
  } cases[] = {
      {"session active", Plx::CONNECTED, 0, 2, Plx::TRANSFERRING, -1, {}, ""},
      {"session active after cancel", Plx::CANCELING, 0, 2, Plx::CANCELING, -1, {}, ""},
      {"session other status", Plx::CONNECTED, 0, 1, Plx::CONNECTED, -1, {}, ""},
      {"bandwidth local", Plx::TRANSFERRING, 4, address(&bandwidth), Plx::TRANSFERRING, Plx::BANDWIDTH_THROTTLE_EVENT,
       {{"SOURCE", "LOCAL"}, {"BANDWIDTH_THROTTLE", "8000"}}, host},
      {"bandwidth remote", Plx::TRANSFERRING, 4, address(&remoteBandwidth), Plx::TRANSFERRING,
       Plx::BANDWIDTH_THROTTLE_EVENT, {{"SOURCE", "REMOTE"}, {"BANDWIDTH_THROTTLE", "40"}}, host + ".other"},
      {"udp threshold", Plx::TRANSFERRING, 4, address(&threshold), Plx::TRANSFERRING, -1, {}, ""},
      {"remote cancel", Plx::TRANSFERRING, 4, address(&cancel), Plx::CANCELING, Plx::TRANSFER_CANCELLED_EVENT,
       {{"SOURCE", "mgr"}}, ""},
      {"wait", Plx::CONNECTED, 4, address(&wait), Plx::QUEUED, Plx::TRANSFER_QUEUED, {{"WAIT_TIME_ESTIMATE", "30"}},
       "queue-src"},
      {"wait while canceling", Plx::CANCELING, 4, address(&wait), Plx::CANCELING, -1, {}, ""},
      {"pre-file", Plx::TRANSFERRING, 6, address(file), Plx::TRANSFERRING, Plx::PRE_FILE_EVENT, {}, file},
      {"pre-file while canceling", Plx::CANCELING, 6, address(file), Plx::CANCELING, -1, {}, ""},
      {"tcp connection", Plx::CONNECTED, 8, address(&tcp), Plx::CONNECTED, Plx::PRE_TRANSFER_EVENT,
       {{"connected_server", "srv.test"}, {"used_relay", ""}}, "cvtcp"},
      {"udp via relay", Plx::CONNECTED, 8, address(&relayed), Plx::CONNECTED, Plx::PRE_TRANSFER_EVENT,
       {{"connected_server", "srv.test"}, {"used_relay", "relay.test"}}, "cvwan"},
      {"protocol 7", Plx::CONNECTED, 8, address(&odd), Plx::CONNECTED, Plx::PRE_TRANSFER_EVENT,
       {{"connected_server", "srv.test"}, {"used_relay", ""}}, "unknown"},
      {"no record", Plx::CONNECTED, 8, 0, Plx::CONNECTED, -1, {}, ""},
      {"unknown type", Plx::CONNECTED, 42, 0, Plx::CONNECTED, -1, {}, ""},
  };
  for (const auto& c : cases) {
    Recording recording;
    int stateAfter = -1;
    {
      ProbeTransfer transfer(1);
      // Forced before the Recording is attached, so the setup itself cannot show up among the
      // recorded state changes.
      transfer.forceState(c.state);
      recording.attach(transfer);
      transfer.onEngineNotification(c.type, c.value);
      stateAfter = transfer.getState();
    }
    EXPECT_EQ(c.stateAfter, stateAfter) << c.name;
    if (c.stateAfter != c.state) {
      ASSERT_EQ(1u, recording.states.size()) << c.name;
      EXPECT_EQ(static_cast<uint64_t>(c.stateAfter), recording.states[0]->getState()) << c.name;
    } else {
      EXPECT_TRUE(recording.states.empty()) << c.name;
    }
    if (c.eventType < 0) {
      EXPECT_TRUE(recording.events.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(1u, recording.events.size()) << c.name;
    const auto& event = *recording.events[0];
    EXPECT_EQ(static_cast<uint64_t>(c.eventType), event.getEventType()) << c.name;
    EXPECT_EQ(c.message, event.getEventMessage()) << c.name;
    for (const auto& [key, value] : c.properties) EXPECT_EQ(value, event.getString(key)) << c.name << " " << key;
  }
}

TEST_F(EngineNotification, ConnectionIsLoggedAndBecomesTheTargetAgent) {
  Recording recording;
  {
    ProbeTransfer transfer(1);
    recording.attach(transfer);
    Plx::EngineConnectionRecord relayed{3, "srv.test", "relay.test"};
    transfer.onEngineNotification(Plx::ENGINE_CONNECTION, address(&relayed));
    EXPECT_EQ("srv.test", transfer.getStatistics().targetAgent);
  }
  // 82 is the length of the expected line including its newline, so later log output is ignored.
  // Changing the wording means counting again.
  EXPECT_EQ("Successfully connected using 'HTTP' to server: 'srv.test' via relay: 'relay.test'\n",
            recording.allLines().substr(0, 82));
}

TEST_F(EngineNotification, RestartAndFinalEvents) {
  Recording recording;
  {
    ProbeTransfer upload(0);
    upload.setMaxRestarts(6);
    upload.setCurrentRetry(2);
    recording.attach(upload);
    upload.emitRestartEvent();
    tecl_session_stats block{};
    block.total_transferred = 777;
    // The statistics go in before the final event, which takes its transferSize from them: 777
    // here.
    upload.updateStatistics(&block);
    upload.forceState(Plx::COMPLETED);
    upload.emitFinalEvent(Plx::COMPLETED);
  }
  ASSERT_EQ(2u, recording.events.size());
  EXPECT_EQ("2", recording.events[0]->getString("currentRetry"));
  EXPECT_EQ("6", recording.events[0]->getString("maxRetries"));
  EXPECT_EQ("Waiting for restart", recording.events[0]->getEventMessage());
  const auto& final = *recording.events[1];
  EXPECT_EQ(static_cast<uint64_t>(Plx::POST_TRANSFER_EVENT), final.getEventType());
  EXPECT_EQ("SUCCESS", final.getString("status"));
  EXPECT_EQ("777", final.getString("transferSize"));
  EXPECT_EQ("/", final.getString("destination"));

  Recording download;
  {
    ProbeTransfer transfer(1);
    transfer.setProperty(P + "destination_dir", "/in");
    download.attach(transfer);
    transfer.forceState(Plx::CANCELING);
    transfer.emitFinalEvent(Plx::CANCELED);
    // The state is forced once, yet the two calls publish different statuses, so the status comes
    // from the argument. A value without a status name still publishes an event.
    transfer.emitFinalEvent(7);
  }
  ASSERT_EQ(2u, download.events.size());
  EXPECT_EQ("CANCELLED", download.events[0]->getString("status"));
  EXPECT_EQ("/in", download.events[0]->getString("destination"));
  EXPECT_EQ("", download.events[1]->getString("status"));
}

TEST_F(EngineNotification, StatisticsArithmetic) {
  // totalTime is (end - start) / 1000 and speed is session bytes * 1000 / totalTime, in whole
  // numbers: 2000000 / 1000 = 2000 and 4000 * 1000 / 2000 = 2000; in the last row 3000 / 1000 = 3
  // and 1000 / 3 = 333. A zero start or end, or an end before the start, gives 0 for both. So does
  // a span of 500, which rounds down to 0 and must not become a divisor.
  const struct {
    int64_t start, end, sessionBytes;
    uint64_t totalTime, speed;
  } cases[] = {
      {1000000, 3000000, 4000, 2000, 2000},
      {0, 3000000, 4000, 0, 0},
      {3000000, 1000000, 4000, 0, 0},
      {1000000, 0, 4000, 0, 0},
      {1000000, 1000500, 4000, 0, 0},  // under a millisecond
      {1000000, 1003000, 1, 3, 333},
  };
  for (const auto& c : cases) {
    ProbeTransfer transfer(1);
    tecl_session_stats block{};
    std::strcpy(block.protocol, "UDP");
    block.start_time = c.start;
    block.end_time = c.end;
    block.session_transferred = c.sessionBytes;
    block.total_transferred = 9000;
    block.tb = 10000;
    block.files_to_transfer = 4;
    block.files_transferred = 3;
    block.files_skipped = 1;
    // A negative count has to come out as 0; converted straight to the unsigned result it would be
    // a huge number.
    block.files_failed = -1;
    transfer.updateStatistics(&block);
    transfer.updateStatistics(nullptr);  // nothing without a block
    const Plx::TransferStatistics s = transfer.getStatistics();
    EXPECT_EQ(c.totalTime, s.totalTime) << c.start << "-" << c.end;
    EXPECT_EQ(c.speed, s.avgTransferSpeed) << c.start << "-" << c.end;
    EXPECT_EQ("UDP", s.transport);
    EXPECT_EQ(10000u, s.totalBytes);
    EXPECT_EQ(9000u, s.totalTransferredBytes);
    EXPECT_EQ(4u, s.filesToTransfer);
    EXPECT_EQ(3u, s.filesTransferred);
    EXPECT_EQ(1u, s.filesSkipped);
    EXPECT_EQ(0u, s.filesInError);
  }
}

TEST_F(EngineNotification, NewTransferStatistics) {
  for (const int type : {0, 1}) {
    ProbeTransfer transfer(type);
    const Plx::TransferStatistics s = transfer.getStatistics();
    EXPECT_EQ(transfer.getTransferId(), s.transferId);
    EXPECT_EQ(type, s.direction);
    EXPECT_EQ(0, s.state);
    EXPECT_EQ("1.1", s.version);
    EXPECT_EQ(0, s.currentRetry);
    EXPECT_EQ(0, s.exitCode);
    EXPECT_EQ(0u, s.totalBytes + s.totalTransferredBytes + s.totalTime + s.filesToTransfer + s.avgTransferSpeed);
    EXPECT_EQ(Plx::localHostName(), s.hostName);
  }
  Plx::Download facade;
  EXPECT_EQ(Plx::IDLE, facade.getState());
  EXPECT_EQ(facade.getTransferId(), facade.getStatisticsWithFiles().transferId);
}

// File results come from one of two lists. Saved results are used without a live session and again
// in a final state; live ones are used while a session exists and the state is not final. Plain
// getStatistics leaves files empty in either case, so a caller who needs them must ask for
// getStatisticsWithFiles.
TEST_F(EngineNotification, StatisticsWithFiles) {
  ProbeTransfer transfer(1);
  const Plx::FileResult saved{"a/b", "SUCCESS", 10, 10, "F", 5};
  const Plx::FileResult live{"c", "WAITING_TO_SEND", 3, 1, "F", 6};
  transfer.setSavedFileResults({saved});
  transfer.live = {live};
  EXPECT_TRUE(transfer.getStatistics().files.empty());
  ASSERT_EQ(1u, transfer.getStatisticsWithFiles().files.size());
  EXPECT_EQ("a/b", transfer.getStatisticsWithFiles().files[0].name);
  transfer.liveSession = true;
  EXPECT_EQ("c", transfer.getStatisticsWithFiles().files.at(0).name);
  transfer.forceState(Plx::FAILED);  // a final state reads the saved results even with a session
  EXPECT_EQ("a/b", transfer.getStatisticsWithFiles().files.at(0).name);
  EXPECT_TRUE(transfer.getStatistics().files.empty());
}

TEST_F(EngineNotification, ProgressStopsAfterTheFinalState) {
  Recording recording;
  Plx::TransferStatistics after;
  {
    ProbeTransfer transfer(1);
    recording.attach(transfer);
    tecl_session_stats block{};
    block.tb = 100;
    block.session_transferred = 50;
    transfer.onEngineNotification(Plx::ENGINE_STATISTICS, address(&block));
    transfer.forceState(Plx::COMPLETED);
    transfer.onEngineNotification(Plx::ENGINE_STATISTICS, address(&block));  // the last progress
    // The changed value tells the two effects apart: the third block still updates the statistics
    // to 200, but the progress count stays at 2.
    block.tb = 200;
    transfer.onEngineNotification(Plx::ENGINE_STATISTICS, address(&block));  // record only
    EXPECT_FALSE(transfer.isProgressEnabled());
    after = transfer.getStatistics();
  }
  EXPECT_EQ(2u, recording.progress.size());
  EXPECT_EQ(200u, after.totalBytes);
}

TEST_F(EngineNotification, StateListenerCallsAreLogged) {
  struct Listener : Plx::TransferNotificationListener {
    void onNotification(const Plx::TransferNotification&) override {}
  } listener;
  Recording recording;
  {
    ProbeTransfer transfer(1);
    recording.attach(transfer);
    // The Recording is attached first so that the registration line is caught. The listener is
    // passed by address and is declared outside the inner scope, so it outlasts the transfer.
    transfer.setStateCallback(&listener);
    transfer.advanceState(Plx::CONNECTING);
  }
  EXPECT_EQ(
      "Registering transfer state events handler\nProcessing transfer state event\n"
      "Processing transfer state event - done\n",
      recording.allLines());
}

TEST_F(EngineNotification, SecretsNeverReachALogLine) {
  Recording recording;
  {
    ProbeTransfer transfer(1);
    recording.attach(transfer);
    transfer.setVerboseLogging(true);
    transfer.setPassword("hunter2!");
    transfer.setServiceData("svc-token-9");
    transfer.setStorageConfig("bucket-secret");
    transfer.setFileCryptConfig("{\"key\":\"00ff\",\"iv\":\"11ee\"}");
    transfer.setProperty(P + "api_key", "api-key-77");
    transfer.prepareEngineTable();
    // Written to the table after it was prepared, so this password exists there and not in a
    // property; masking has to look at both places.
    transfer.variableTable()->set(P + "password", "table-only-pw");
    transfer.onEngineMessage(12345, "login hunter2! with svc-token-9 and table-only-pw for api-key-77");
    transfer.logf(Plx::LogLevel::verbose, "cfg=%s storage=%s\n", "{\"key\":\"00ff\",\"iv\":\"11ee\"}",
                  "bucket-secret");
    // A secret can also come back from the engine, here as a server name. The log line is masked,
    // while the statistics keep the raw value.
    Plx::EngineConnectionRecord record{1, "hunter2!", "hunter2!"};
    transfer.onEngineNotification(Plx::ENGINE_CONNECTION, address(&record));
    EXPECT_EQ("hunter2!", transfer.getStatistics().targetAgent);  // the record holds no property value
  }
  const std::string all = recording.allLines();
  for (const char* secret : {"hunter2!", "svc-token-9", "table-only-pw", "bucket-secret", "00ff", "api-key-77"}) {
    EXPECT_EQ(std::string::npos, all.find(secret)) << secret;
  }
  // Finding no secret would also hold for an empty log; these checks prove that the lines were
  // written. The mask is six characters for values of 8 and of 11 alike, so it does not show their
  // length.
  EXPECT_NE(std::string::npos, all.find("login ****** with ****** and ****** for ******"));
  EXPECT_NE(std::string::npos, all.find("cfg=****** storage=******"));
  for (const char* suffix : {"password", "service_data", "storage.config", "file_crypt_config", "api_key"}) {
    EXPECT_TRUE(prop_is_secret((P + suffix).c_str())) << suffix;  // the engine masks the same ones
  }
}

}  // namespace
