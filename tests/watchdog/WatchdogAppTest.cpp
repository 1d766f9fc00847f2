// The watchdog's application object against a stand-in transfer client, with the process stand-in as
// the launcher (a copy under a name of this run's own, which records its arguments), on short seconds:
// the Auto Delivery check, the maintenance restart with every kind of answer, the wait for API
// transfers with its grace period, the lost link, the quit, and callbacks that come after the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/WinProcessManipulator.h"
#include "config/JsonConfig.h"
#include "tests/common/StandIn.h"
#include "tests/support/LineCapture.h"
#include "tests/watchdog/StandInClient.h"
#include "watchdog/TransferTracker.h"
#include "watchdog/WatchdogApp.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using watchdog_test::StandInClient;

// One second of every delay. The settings' floors then are: Auto Delivery check 30 (150 ms), restart
// 0.1 hours (360, 1.8 s), command time-out 30 (150 ms), grace 30 (150 ms), process wait 3 (15 ms).
constexpr auto kSecond = 5ms;

class WatchdogAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<StandInClient>(0, "begun", [this](const CommandRequest&) { return answer(); });
    launcher_ = standin::uniqueName("TesApp");
    program_ = std::filesystem::canonical(standin::install(folder_.folder.path(), launcher_)).string();
    writeSettings();
  }
  void TearDown() override {
    if (app_) app_->stop();
    standin::endProcessesOf(program_);
    if (!clientProgram_.empty()) standin::endProcessesOf(clientProgram_);
  }

  void writeSettings() {
    folder_.folder.write("TessarinClient.json",
                         "{\"api-port\": " + std::to_string(client_->port()) +
                             ", \"log-level\": \"trace\", \"check-ad-config-sec\": 30,"
                             " \"auto-restart-after-hrs\": 0.1, \"rest-call-timeout\": 30}");
  }
  void addToken() {
    JsonConfig config(fileops::FilePath(folder_.folder.file("TessarinClient.json")));
    ASSERT_TRUE(config.load());
    config.addToken("ad-1", "token-1");
  }
  // The client's answer to "maintenance_shutdown"; empty: none.
  std::string answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answerStatus_;
  }
  void setAnswer(const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerStatus_ = status;
  }

  void start(std::chrono::milliseconds second = kSecond) {
    WatchdogApp::Options options;
    options.secondLength = second;
    options.linkRetryPause = 50ms;
    options.programs.app = launcher_;
    if (!clientProgram_.empty()) {
      options.programs.client = std::filesystem::path(clientProgram_).filename().string();
    } else {
      options.clientRuns = [this] { return clientRuns_.load(); };
    }
    app_ = std::make_shared<WatchdogApp>(options);
    app_->init(fileops::FilePath(folder_.folder.path()));
    capture_.reset();  // before the new one: a capture's end removes whatever line callback is set
    capture_ = std::make_unique<LineCapture>();
    app_->run([this] { ++exits_; });
  }
  bool waitSession() { return waitLine("Session established with TessarinClient"); }
  // Waits for `count` lines containing `part`; a failure shows the watchdog's lines.
  bool waitLine(const std::string& part, std::size_t count = 1) {
    if (pollUntil([&] { return capture_->countLinesContaining(part) >= count; })) return true;
    std::string text;
    for (const std::string& line : capture_->lines())
      if (line.find("[LinkTestServer-") == std::string::npos) text += line + "\n";
    ADD_FAILURE() << "no line \"" << part << "\"; the lines:\n" << text;
    return false;
  }
  // The client's transfer event; waits until the tracker counts `expected` API transfers.
  void transfer(const std::string& id, bool start, const std::string& type, std::int32_t expected) {
    client_->send(StandInClient::transferEvent(id, start ? "status" : "event", start ? 1 : 6, type));
    ASSERT_TRUE(pollUntil([&] { return app_->tracker()->apiTransferCount() == expected; })) << id;
  }
  std::vector<std::string> launcherArguments() const { return standin::recordedArguments(program_); }
  bool launcherStarted() const { return std::filesystem::exists(program_ + ".args"); }
  // After the stop every queued delivery and task has run or been cancelled: what was started shows.
  void expectNothingStarted() {
    app_->stop();
    EXPECT_FALSE(launcherStarted());
    EXPECT_FALSE(capture_->hasLineContaining("Starting TessarinApp and shutting down self"));
  }
  void expectRestarted() {
    EXPECT_EQ(launcherArguments(), (std::vector<std::string>{program_, "--autoRestart"}));
    EXPECT_TRUE(pollUntil([&] { return exits_ == 1; }));
    EXPECT_EQ(capture_->countLinesContaining("Starting TessarinApp and shutting down self"), 1u);
    EXPECT_EQ(capture_->countLinesContaining("Successfully launched"), 1u);
  }

  // Made after the application's init: the log's start-up installs the line callback of the log file.
  std::unique_ptr<LineCapture> capture_;
  watchdog_test::LinkFolder folder_;
  std::unique_ptr<StandInClient> client_;
  std::string launcher_;
  std::string program_;
  std::shared_ptr<WatchdogApp> app_;
  std::atomic<int> exits_{0};
  std::mutex mutex_;
  std::string answerStatus_ = "ok";
  // The stand-in client's answer to the look for the installation's client.
  std::atomic<bool> clientRuns_{true};
  // When set (canonical), the watchdog looks for this program among the running processes instead.
  std::string clientProgram_;
};

// Without a token the configuration is read again every interval and nothing restarts; the check
// that finds a token arms the restart.
TEST_F(WatchdogAppTest, NoTokenIsCheckedAgainEveryIntervalAndNeverRestarts) {
  start();
  ASSERT_TRUE(waitSession());
  // run's own read, then one per check.
  const std::string check = "called getTokens but no tokens in the config";
  ASSERT_TRUE(waitLine(check, 4));
  const std::vector<Clock::time_point> checks = capture_->timesOf(check);
  for (std::size_t i = 2; i < checks.size(); ++i) EXPECT_GE(checks[i] - checks[i - 1], 30 * kSecond) << i;
  EXPECT_EQ(capture_->countLinesContaining(
                "[WatchdogApp-INFO] Auto Delivery is not yet configured. Checking again every 30 seconds"),
            1u);
  EXPECT_FALSE(capture_->hasLineContaining("Auto Delivery is configured"));
  EXPECT_TRUE(client_->requests().empty());
  EXPECT_FALSE(launcherStarted());

  addToken();
  ASSERT_TRUE(waitLine("[WatchdogApp-INFO] Auto Delivery is configured. Setting app restart timer for 360 seconds"));
  ASSERT_TRUE(pollUntil([&] { return !client_->requests().empty(); }));
  expectRestarted();
}

// With a token the shutdown request goes out after the restart delay; whatever the answer (or none,
// after the command's time-out), the launcher starts 3 seconds later with "--autoRestart" and the
// watchdog exits. The client's closing of the link after its answer starts nothing more.
TEST_F(WatchdogAppTest, ATokenLeadsToTheShutdownRequestThenTheRestart) {
  for (const std::string status : {"ok", "error", ""}) {
    SCOPED_TRACE("answer \"" + status + "\"");
    setAnswer(status);
    addToken();
    const auto begin = Clock::now();
    start();
    ASSERT_TRUE(pollUntil([&] { return !client_->requests().empty(); }));
    EXPECT_GE(Clock::now() - begin, 360 * kSecond);
    const CommandRequest request = client_->requests()[0];
    EXPECT_EQ(request.getCommandName(), "maintenance_shutdown");
    EXPECT_EQ(request.getCommandId().size(), 36u);
    EXPECT_EQ(request.getSessionName(), "TessarinWatchdog");
    EXPECT_EQ(request.getPayload(), "");

    const std::string reply = "got reply for MAINTENANCE_SHUTDOWN command: " + (status.empty() ? "timeout" : status);
    if (status.empty()) client_->closeAll();
    ASSERT_TRUE(waitLine(reply));
    if (!status.empty()) client_->closeAll();  // the client stops after its answer
    if (status.empty()) {
      EXPECT_GE(capture_->timesOf(reply)[0] - capture_->timesOf("Performing maintenance restart")[0], 30 * kSecond);
    }
    ASSERT_TRUE(waitLine("Successfully launched"));
    EXPECT_GE(capture_->timesOf("Successfully launched")[0] - capture_->timesOf(reply)[0], 3 * kSecond);
    EXPECT_TRUE(capture_->hasLineContaining("Waiting 3 seconds for processes to finish shutting down"));
    EXPECT_TRUE(capture_->hasLineContaining("Performing maintenance restart on Tessarin App processes"));
    expectRestarted();
    EXPECT_FALSE(capture_->hasLineContaining("Detected TessarinClient websocket connection closed"));

    app_->stop();
    app_.reset();
    standin::endProcessesOf(program_);
    std::filesystem::remove(program_ + ".args");
    exits_ = 0;
    client_ = std::make_unique<StandInClient>(0, "begun", [this](const CommandRequest&) { return answer(); });
    writeSettings();
  }
}

// A running API transfer holds the restart back (a watched-folder one does not); once it ends the
// watchdog waits 30 seconds more, and a transfer that starts meanwhile sends it back to waiting.
TEST_F(WatchdogAppTest, ApiTransfersHoldTheRestartBackWithAGracePeriod) {
  constexpr auto second = 10ms;  // a grace period of 300 ms
  addToken();
  start(second);
  ASSERT_TRUE(waitSession());
  transfer("ad", true, "AutoDelivery", 0);
  transfer("t1", true, "API", 1);
  const std::string waiting = "Waiting for interactive transfers to finish before restarting the TessarinApp";
  ASSERT_TRUE(waitLine(waiting));
  EXPECT_TRUE(client_->requests().empty());

  const std::string grace = "All interactive transfers are finishing. Waiting another 30 seconds";
  transfer("t1", false, "API", 0);
  ASSERT_TRUE(waitLine(grace));
  transfer("t2", true, "API", 1);
  ASSERT_TRUE(waitLine(waiting, 2));
  EXPECT_GE(capture_->timesOf(waiting)[1] - capture_->timesOf(grace)[0], 30 * second);
  EXPECT_TRUE(client_->requests().empty());

  transfer("t2", false, "API", 0);
  ASSERT_TRUE(waitLine(grace, 2));
  ASSERT_TRUE(pollUntil([&] { return !client_->requests().empty(); }));
  EXPECT_GE(capture_->timesOf("Performing maintenance restart")[0] - capture_->timesOf(grace)[1], 30 * second);
  expectRestarted();
}

// A link that closes while the watchdog is idle, or while it waits for API transfers, restarts the
// application at once, without asking the client.
TEST_F(WatchdogAppTest, ALostLinkRestartsAtOnce) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "waiting for transfers" : "idle");
    if (waiting) addToken();
    start();
    ASSERT_TRUE(waitSession());
    if (waiting) {
      transfer("t1", true, "API", 1);
      ASSERT_TRUE(waitLine("Waiting for interactive transfers to finish"));
    }
    client_->closeAll();
    ASSERT_TRUE(waitLine("[WatchdogApp-INFO] Detected TessarinClient websocket connection closed"));
    expectRestarted();
    EXPECT_TRUE(client_->requests().empty());
    // The program is ending: a second close or a late task starts no second launcher.
    const std::string frozen = "shutting down. No need to change state";
    const std::size_t before = capture_->countLinesContaining(frozen);
    app_->onClientConnectionClosed();
    app_->setMaintenanceState(WatchdogApp::RestartApp);
    EXPECT_EQ(capture_->countLinesContaining("Successfully launched"), 1u);
    EXPECT_GE(capture_->countLinesContaining(frozen), before + 2);

    app_->stop();
    app_.reset();
    standin::endProcessesOf(program_);
    std::filesystem::remove(program_ + ".args");
    exits_ = 0;
  }
}

// A quit frame ends the watchdog without starting anything, also when the close follows at once and
// when it comes during the grace period.
TEST_F(WatchdogAppTest, AQuitEndsWithoutStartingAnything) {
  start();
  ASSERT_TRUE(waitSession());
  client_->send(StandInClient::systemStatus("shut_down"));
  client_->closeAll();
  ASSERT_TRUE(pollUntil([&] { return exits_ == 1; }));
  ASSERT_TRUE(waitLine("connection closed: "));
  EXPECT_TRUE(capture_->hasLineContaining("[WatchdogApp-INFO] Got quit event from the Tessarin App. Shutting down"));
  expectNothingStarted();
}

TEST_F(WatchdogAppTest, AQuitDuringTheGracePeriodCancelsTheRestart) {
  addToken();
  start(10ms);
  ASSERT_TRUE(waitSession());
  transfer("t1", true, "API", 1);
  ASSERT_TRUE(waitLine("Waiting for interactive transfers to finish"));
  transfer("t1", false, "API", 0);
  ASSERT_TRUE(waitLine("All interactive transfers are finishing"));
  client_->send(StandInClient::systemStatus("shut_down"));
  ASSERT_TRUE(pollUntil([&] { return exits_ == 1; }));
  expectNothingStarted();
  EXPECT_TRUE(client_->requests().empty());
}

// Every step, timer step and link callback that comes after the stop (whose members are gone by then)
// writes only the debug line.
TEST_F(WatchdogAppTest, WorkAfterTheStopOnlySaysSo) {
  start();
  ASSERT_TRUE(waitSession());
  app_->stop();
  capture_->clear();
  app_->armRestartTimer();
  app_->setMaintenanceState(WatchdogApp::CheckTransfers);
  app_->setMaintenanceState(WatchdogApp::RestartApp);
  app_->onAllTransfersFinished();
  app_->onMaintenanceShutdownReply(nullptr);
  EXPECT_EQ(capture_->countLinesContaining("[WatchdogApp-DEBUG] shutting down. No need to change state"), 5u);
  app_->onClientConnectionClosed();
  EXPECT_EQ(capture_->countLinesContaining("shutting down. No need to change state"), 6u);
  EXPECT_FALSE(launcherStarted());
  EXPECT_EQ(exits_, 0);
  capture_->clear();
  app_->stop();
  EXPECT_EQ(capture_->countLinesContaining("[WatchdogApp-"), 2u);  // "stopping ..." and "stopped"
}

// A client that dies before any link was ever established (here it never listens) is restarted: the
// watchdog looks for its installation's client among the processes, whatever the link did. While the
// client runs nothing starts; once it is killed by its id, "--autoRestart" follows within two looks.
// A process of the same program file name in another folder is not this installation's client.
TEST_F(WatchdogAppTest, AClientThatDiedBeforeItsFirstLinkIsRestarted) {
  client_.reset();  // nothing listens on the configured port
  const std::string name = standin::uniqueName("TesClient");
  clientProgram_ = std::filesystem::canonical(standin::install(folder_.folder.path(), name)).string();
  TempFolder elsewhere;
  const std::string sameName = std::filesystem::canonical(standin::install(elsewhere.path(), name)).string();
  ProgramNames names;
  names.app = name;  // started whether or not a program of that name runs
  WinProcessManipulator(fileops::FilePath(elsewhere.path()), names).launchApp("");
  WinProcessManipulator(fileops::FilePath(folder_.folder.path()), names).launchApp("");
  ASSERT_EQ(standin::recordedArguments(sameName).size(), 1u);
  ASSERT_EQ(standin::recordedArguments(clientProgram_).size(), 1u);
  constexpr auto second = 20ms;
  start(second);
  // Many looks find the client: nothing starts.
  std::this_thread::sleep_for(20 * WatchdogApp::kClientLookSeconds * second);
  EXPECT_FALSE(launcherStarted());
  EXPECT_FALSE(capture_->hasLineContaining("Session established"));

  const Clock::time_point killed = Clock::now();
  standin::endProcessesOf(clientProgram_);
  ASSERT_TRUE(waitLine("[WatchdogApp-INFO] No TessarinClient of this installation runs"));
  expectRestarted();
  // Two looks, with room for a loaded machine.
  EXPECT_LT(Clock::now() - killed, 10 * (WatchdogApp::kClientLookSeconds + WatchdogApp::kClientConfirmSeconds) * second);
  standin::endProcessesOf(sameName);
}

// A launcher that cannot be started is logged and tried again on the watchdog's own schedule: the
// watchdog stays (it is all that would start the application again) until a start succeeds.
TEST_F(WatchdogAppTest, ALauncherThatCannotStartIsTriedAgainUntilItStarts) {
  const std::string missing = standin::uniqueName("TesApp");
  launcher_ = missing;
  start();
  ASSERT_TRUE(waitSession());
  client_->closeAll();
  const std::string failed = "[WatchdogApp-ERROR] Failed to launch TessarinApp. Could not open process \"" +
                             std::filesystem::canonical(folder_.folder.path()).string() + "/" + missing +
                             "\" with args \"--autoRestart\". Windows Error: 2. Trying again in 3 seconds";
  ASSERT_TRUE(waitLine(failed, 3));
  const std::vector<Clock::time_point> tries = capture_->timesOf(failed);
  for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], 3 * kSecond) << i;
  EXPECT_EQ(exits_, 0);

  program_ = std::filesystem::canonical(standin::install(folder_.folder.path(), missing)).string();
  ASSERT_TRUE(pollUntil([&] { return exits_ == 1; }));
  EXPECT_EQ(launcherArguments(), (std::vector<std::string>{program_, "--autoRestart"}));
  EXPECT_EQ(capture_->countLinesContaining("Successfully launched"), 1u);
}

// The client of the installation goes while the link stays up (a stand-in client): the look restarts
// as the lost link would; the stop ends the looks.
TEST_F(WatchdogAppTest, NoClientFoundByTwoLooksRestarts) {
  start();
  ASSERT_TRUE(waitSession());
  std::this_thread::sleep_for(10 * WatchdogApp::kClientLookSeconds * kSecond);
  EXPECT_FALSE(launcherStarted());
  clientRuns_ = false;
  ASSERT_TRUE(waitLine("No TessarinClient of this installation runs"));
  expectRestarted();
}

}  // namespace
