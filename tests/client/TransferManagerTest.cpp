/*
 * Tests the transfer manager from creation to release with the channel, notifier, clock and SDK
 * transfers under the test's control. Most tests use a manager whose transfers run until told to
 * end, so a test can hold one at a given point: created, running, ended but not yet reported, or
 * let go. Commands go through the recording channel, which calls the registered handler and
 * returns the last response. A separate stress test keeps the manager's real layers around
 * scripted library transfers and cancels at random moments. Ends are handled on other threads, so
 * their effects are polled for.
 */
#include "client/TransferManager.h"

#include <gtest/gtest.h>

#include <future>

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/RunTransferTask.h"
#include "common/AppEnvironment.h"
#include "http/ProxyService.h"
#include "modules/Command.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandMessage.h"
#include "sdk/Transfer.h"
#include "sdk/TransferLibrary.h"
#include "tests/client/RecordingChannel.h"
#include "tests/client_support/ClientServices.h"
#include "tests/client_support/FakeTransfer.h"
#include "tests/support/FixedProxyDetector.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/StubJsonConfig.h"
#include "tests/support/TempFolder.h"

using client::TransferManager;
using client::RunTransferTask;

namespace {

// A transfer whose run the test drives: start delivers STARTED on a thread of its own; the run ends
// when the test calls finish() or the manager cancels; then, as the SDK does, the final state is
// delivered and, after it (once holdFinalEvent is released, when set), the end event unless
// suppressed.
class ScriptedTransfer : public Plx::Transfer {
 public:
  explicit ScriptedTransfer(std::string id) : id_(std::move(id)) {}
  // Waits for the run thread, which leaves its wait only after finish() or cancel(). A started
  // transfer therefore has to be ended before its last owner lets go.
  ~ScriptedTransfer() override {
    if (thread_.joinable()) thread_.join();
  }

  std::string getTransferId() override { return id_; }
  void setProperty(const std::string& key, const std::string& value) override { properties[key] = value; }
  std::string getProperty(const std::string& key) override { return properties[key]; }
  // The flag tells a prefix set to the empty string from one that was not set at all; the upload
  // and download tests depend on that difference.
  void setStripTargetPrefix(const std::string& prefix) override { stripPrefix = prefix, stripPrefixSet = true; }
  void setLogHandler(Plx::LogHandler) override {}
  void setVerboseLogHandler(Plx::LogHandler) override {}
  // Keeps one handler, the last one given. It has to be there before start(), because the run
  // thread calls it without a check.
  Plx::SubscriptionHandle addEventHandler(Plx::EventHandler handler) override {
    eventHandler_ = std::move(handler);
    return {};
  }
  Plx::SubscriptionHandle addStateHandler(Plx::StateHandler handler) override {
    stateHandler_ = std::move(handler);
    return {};
  }
  // Error and progress handlers are dropped, since this script raises neither.
  Plx::SubscriptionHandle addErrorHandler(Plx::ErrorHandler) override { return {}; }
  Plx::SubscriptionHandle addProgressHandler(Plx::ProgressHandler) override { return {}; }
  void setBandwidthThrottle(uint64_t bits) override { bandwidth.push_back(bits); }
  void setHttpProxy(const std::string& host, const std::string& port) override { proxies.push_back(host + ":" + port); }

  int start() override {
    // Throws before the counter and the thread, so a refused start leaves starts at 0 and nothing
    // to join.
    if (failStart) throw std::runtime_error("refused at start");
    ++starts;
    thread_ = std::thread([this] {
      if (!cancelledBeforeRun) stateHandler_(std::make_shared<Plx::TransferStateEvent>(Plx::STARTED, id_));
      std::unique_lock<std::mutex> lock(mutex_);
      ended_.wait(lock, [this] { return done_; });
      // The end event is left out only if both flags are set; a transfer marked cancelledBeforeRun
      // that simply finishes still sends it.
      const bool post = !(cancelled && cancelledBeforeRun);
      const int state = state_;
      // The handlers are called without the lock, since they may come back into getState() or
      // waitForCompletion(), which take the same mutex.
      lock.unlock();
      stateHandler_(std::make_shared<Plx::TransferStateEvent>(state, id_));
      // A promise gives out its future once, so a held transfer can be started only once. Its
      // thread stays here until the test calls set_value().
      if (holdFinalEvent) finalEventReleased.get_future().wait();
      if (post) eventHandler_(std::make_shared<Plx::TransferEvent>(Plx::POST_TRANSFER_EVENT, id_, std::map<std::string, std::string>{}, ""));
    });
    return 0;
  }
  int cancel() override {
    ++cancels;
    // Set before finish() wakes the run thread, so that the thread sees it when it decides about
    // the end event.
    cancelled = true;
    finish(Plx::CANCELED);
    return 0;
  }
  // Returns as soon as the run has ended, which can be before the final state and the end event
  // are delivered. That gap is what the tests of the final event are about.
  void waitForCompletion() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
  }
  int getState() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  Plx::TransferStatistics getStatistics() override {
    Plx::TransferStatistics statistics;
    statistics.exitCode = exitCode;
    // A fixed total, so the completion lines can be compared with "Total bytes : 4096".
    statistics.totalBytes = 4096;
    return statistics;
  }

  void finish(int state, uint16_t code = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first end wins: the fixture's closing finish(COMPLETED) changes neither the state nor
    // the exit code of a transfer that was cancelled or failed.
    if (done_) return;
    state_ = state;
    exitCode = code;
    done_ = true;
    ended_.notify_all();
  }

  std::map<std::string, std::string> properties;
  std::string stripPrefix;
  bool stripPrefixSet = false;
  std::vector<uint64_t> bandwidth;
  std::vector<std::string> proxies;
  std::atomic<int> starts{0}, cancels{0};
  std::atomic<bool> cancelled{false};
  bool failStart = false;
  bool cancelledBeforeRun = false;  // like the SDK: no end event for a run cancelled before it began
  bool holdFinalEvent = false;
  std::promise<void> finalEventReleased;
  uint16_t exitCode = 0;

 private:
  std::string id_;
  Plx::EventHandler eventHandler_;
  Plx::StateHandler stateHandler_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  int state_ = 2;
  std::thread thread_;
};

// Keeps the type of each published message and delivers nothing; subscriptions and requests are
// ignored. The lock is needed because ends are announced from the transfers' threads while the
// test counts.
struct RecordingNotifier : IEventNotifier {
  SubscriptionId subscribe(UserCommandType, UserCommandHandler) override { return {}; }
  void unsubscribe(const SubscriptionId&) override {}
  void publish(const UserCommandMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    published.push_back(message.getUserCommandType());
  }
  void sendRequest(const UserCommandMessage&, UserCommandHandler) override {}
  void sendResponse(const UserCommandMessage&) override {}
  std::size_t allCompleted() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (auto type : published) count += type == UserCommandType::ALL_TRANSFERS_COMPLETED;
    return count;
  }
  std::mutex mutex;
  std::vector<UserCommandType> published;
};

using FixedProxy = FixedProxyDetector;

// A request that passes the manager's check (one server to connect to).
const std::string kRequest = R"({"transferConfig":{"com.tessarin.interactivetransfer.engine.url_list":"cvtcp://h:1"}})";

// The clock that measures how long created transfers wait for their start; the test moves it.
struct TestClock {
  // Starts at the zero time point and moves only through advance(), so the age of a created
  // transfer does not depend on how long the test really takes.
  std::chrono::steady_clock::time_point now{};
  std::mutex mutex;
  std::chrono::steady_clock::time_point operator()() {
    std::lock_guard<std::mutex> lock(mutex);
    return now;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex);
    now += by;
  }
};

// The manager with the factory replaced by scripted transfers, numbered T1, T2, ...
class ScriptedManager : public TransferManager {
 public:
  using TransferManager::TransferManager;
  // Holds a strong reference to each transfer made. A use_count() of 1 therefore proves that the
  // manager has let go of it.
  std::vector<std::shared_ptr<ScriptedTransfer>> made;
  std::atomic<int> reloads{0};
  // The three flags are read when a transfer is created and stay set, so a test sets them before
  // the create.
  bool nextFailsStart = false;
  bool nextCancelledBeforeRun = false;
  bool nextHoldFinalEvent = false;

 protected:
  std::shared_ptr<Plx::Transfer> createTransfer(bool, const std::string&) override {
    // The number comes from the list's size before the new entry: the first transfer is T1, at
    // made[0].
    auto transfer = std::make_shared<ScriptedTransfer>("T" + std::to_string(made.size() + 1));
    transfer->failStart = nextFailsStart;
    transfer->cancelledBeforeRun = nextCancelledBeforeRun;
    transfer->holdFinalEvent = nextHoldFinalEvent;
    made.push_back(transfer);
    return transfer;
  }
  // Adds no layers, so what the manager calls arrives directly at the scripted transfer.
  std::shared_ptr<Plx::Transfer> decorate(const std::shared_ptr<Plx::Transfer>& transfer, const std::string&) override {
    return transfer;
  }
  void reloadHostInformation() override { ++reloads; }
};

class Manager : public ::testing::Test {
 protected:
  // The last argument allows four transfers that are created but not started, each for ten minutes
  // by the test's clock. The services are registered before initialize(), which throws when there
  // is no configuration.
  explicit Manager(std::chrono::milliseconds finalEventLimit = TransferManager::defaultFinalEventLimit)
      : proxyService(detector), manager{AppEnvironment::create(fileops::FilePath(base.path())), finalEventLimit,
                {4, std::chrono::minutes(10), [this] { return clock(); }}} {
    ServiceContainer::registerInstance<IJsonConfig>(&config);
    ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    ServiceContainer::registerInstance<ProxyService>(&proxyService);
    logger::get_logger("TransferManager")->set_level(logger::debug);
    manager.initialize();
    manager.start();
  }
  ~Manager() override {
    // Ends whatever a test left running before the manager stops; otherwise the run threads would
    // wait on and the transfers' destructors would never return. For a transfer that has not
    // started this only sets its state.
    for (auto& transfer : manager.made) transfer->finish(Plx::COMPLETED);
    manager.stop();
    manager.cleanup();
    ServiceContainer::clear();
  }

  // Creates and starts in one step. The result is the last transfer made, which is right because
  // the tests create transfers from one thread.
  std::shared_ptr<ScriptedTransfer> running(bool download = true, const std::string& monitorFolder = "") {
    RunTransferTask task;
    task.request = kRequest;
    task.isDownload = download;
    task.monitorFolder = monitorFolder;
    const std::string id = (download ? manager.startDownload(task) : manager.startUpload(task))->toString();
    manager.runTransfer(id);
    return manager.made.back();
  }
  // True once the manager holds nothing, whether created or running; false if that has not
  // happened when the polling limit is over.
  bool untracked() {
    return pollUntil([&] { return !manager.hasTransfers(); });
  }

  // Creates without starting, so the transfer counts towards the limit of four.
  std::string create(const std::string& request = kRequest) {
    RunTransferTask task;
    task.request = request;
    return manager.startDownload(task)->toString();
  }

  TempFolder base;
  TestClock clock;
  StubJsonConfig config{"info"};
  RecordingChannel channel;
  RecordingNotifier notifier;
  std::shared_ptr<FixedProxy> detector = std::make_shared<FixedProxy>();
  ProxyService proxyService;
  LineCapture capture;
  // Declared last, so it is destroyed first: it calls the clock through the fixture and uses the
  // services above it.
  ScriptedManager manager;
};

// A manager that lets a transfer go at once when its end event does not come.
class ManagerWithoutEventWait : public Manager {
 protected:
  // A limit of 0 ms lets a test see the path for an end event that does not arrive without waiting
  // out the default limit.
  ManagerWithoutEventWait() : Manager(std::chrono::milliseconds(0)) {}
};

TEST_F(Manager, TransfersMoveFromCreatedToRunningToFinalisedWithTheirCompletionLines) {
  // For FAILED the exit code picks the line: 0 is an error before the transfer began, 17 counts as
  // completed with some files absent, and 12 is an ordinary failure. The state alone decides for
  // COMPLETED and CANCELED.
  struct Case {
    int state;
    uint16_t exitCode;
    std::string line;
  } cases[] = {
      {Plx::COMPLETED, 0, "Transfer completed, ID: T1. Total bytes : 4096"},
      {Plx::FAILED, 0, "Transfer failed. ID: T2. Pre-transfer error."},
      {Plx::FAILED, 17, "Transfer completed with missing file(s), ID: T3. Total bytes : 4096"},
      {Plx::FAILED, 12, "Transfer failed. ID: T4. Error: "},
      {Plx::CANCELED, 0, "Transfer canceled, ID: T5"},
  };
  for (const auto& c : cases) {
    auto transfer = running();
    EXPECT_TRUE(manager.hasTransfers());
    // removeTransfer only takes transfers that have not been started, so it refuses this one and
    // the transfer stays tracked.
    EXPECT_FALSE(manager.removeTransfer(transfer->getTransferId()));  // no longer only created
    transfer->finish(c.state, c.exitCode);
    ASSERT_TRUE(untracked());
    // The line is polled for as well, since it may be written after the transfer has left the
    // manager's books.
    EXPECT_TRUE(pollUntil([&] { return capture.hasLineContaining(c.line); })) << c.line;
  }
  // The five ran one after the other, so each end left nothing running and was announced: five
  // times in all.
  EXPECT_EQ(notifier.allCompleted(), 5u);
  EXPECT_TRUE(capture.hasLineContaining("A transfer has started with ID T1"));
  EXPECT_TRUE(capture.hasLineContaining("A download transfer has been created with ID: T1"));
}

TEST_F(Manager, UploadsGetTheirStripPrefixDownloadsNone) {
  auto upload = running(false, "/home/u/watched");
  EXPECT_EQ(upload->stripPrefix, "/home/u/watched");
  // An upload without a watched folder still gets the call, with an empty prefix, whereas a
  // download does not get it at all.
  auto bare = running(false);
  EXPECT_TRUE(bare->stripPrefixSet);
  EXPECT_EQ(bare->stripPrefix, "");
  EXPECT_FALSE(running(true)->stripPrefixSet);
  EXPECT_EQ(upload->properties["com.tessarin.interactivetransfer.engine.logging"], "info");
}

TEST_F(Manager, CancelAllAnnouncesTheEndAtOnceWithNothingRunningElseAfterTheLast) {
  // With nothing running, the announcement is already there when the call returns.
  manager.cancelAll();
  EXPECT_EQ(notifier.allCompleted(), 1u);
  auto first = running();
  auto second = running();
  manager.cancelAll();
  EXPECT_EQ(first->cancels, 1);
  EXPECT_EQ(second->cancels, 1);
  ASSERT_TRUE(untracked());
  // Two transfers end but only one announcement follows, after the last of them; with the one from
  // the idle call that makes two.
  EXPECT_TRUE(pollUntil([&] { return notifier.allCompleted() == 2u; }));
}

TEST_F(ManagerWithoutEventWait, ATransferCancelledBeforeItsRunStillEnds) {
  manager.nextCancelledBeforeRun = true;  // the SDK sends no end event for it
  auto transfer = running();
  EXPECT_EQ(channel.command("cancel_transfer", R"({"transferId":"T1"})")->getStatus(), "ok");
  // No end event will come, so the manager must give up its wait by itself; with the limit at 0 ms
  // that is at once.
  ASSERT_TRUE(untracked());
  EXPECT_TRUE(pollUntil([&] { return notifier.allCompleted() == 1u; }));
  EXPECT_TRUE(pollUntil([&] { return capture.hasLineContaining("Transfer canceled, ID: T1"); }));
  EXPECT_TRUE(capture.hasLineContaining("The final event of the transfer was not delivered within 0 ms, ID: T1"));
}

// The cancel's own finalisation runs after the library has delivered the final state but still holds
// the end event: the transfer stays until that event has passed through the chain, so the other
// processes get it.
TEST_F(Manager, ACancelledTransferIsLetGoOnlyAfterItsFinalEventWasDelivered) {
  manager.nextHoldFinalEvent = true;
  auto transfer = running();
  EXPECT_EQ(channel.command("cancel_transfer", R"({"transferId":"T1"})")->getStatus(), "ok");
  // This line shows that the finalisation has begun to wait, so the checks below do not pass
  // merely because it had not got that far.
  ASSERT_TRUE(pollUntil([&] { return capture.hasLineContaining("finalize transfer waiting for ensure completion: T1"); }));
  // Gives a manager that lets go too early the time to do so before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(manager.hasTransfers());
  EXPECT_FALSE(capture.hasLineContaining("Transfer canceled, ID: T1"));
  // Frees the run thread, which then delivers the end event; only now may the transfer go and its
  // completion line appear.
  transfer->finalEventReleased.set_value();
  ASSERT_TRUE(untracked());
  EXPECT_TRUE(pollUntil([&] { return capture.hasLineContaining("Transfer canceled, ID: T1"); }));
  EXPECT_FALSE(capture.hasLineContaining("The final event of the transfer was not delivered"));
}

TEST_F(Manager, CancelAnswersOkBeforeCancellingAndErrorForTransfersNotRunning) {
  auto transfer = running();
  RunTransferTask task;
  task.request = kRequest;
  // Both are created and not started: the first is later removed directly, the second dropped
  // through a cancel command.
  const std::string created = manager.startDownload(task)->toString();
  const std::string other = manager.startDownload(task)->toString();

  EXPECT_EQ(channel.command("cancel_transfer", R"({"transferId":"nobody"})")->getStatus(), "error");
  EXPECT_EQ(channel.command("cancel_transfer", "not json")->getStatus(), "error");
  // The last one made is the transfer behind other, which the two refused commands must not have
  // touched.
  EXPECT_EQ(manager.made.back()->cancels, 0);

  auto response = channel.command("cancel_transfer", R"({"transferId":"T1"})");
  EXPECT_EQ(response->getStatus(), "ok");
  EXPECT_EQ(response->getPayload(), R"({"transferId":"T1"})");
  // The recording channel runs the handler in the calling thread, so the cancel has already been
  // made when the command returns.
  EXPECT_EQ(transfer->cancels, 1);
  EXPECT_TRUE(manager.removeTransfer(created));  // still only created

  // A created transfer is dropped by its cancel: it never starts.
  EXPECT_EQ(channel.command("cancel_transfer", R"({"transferId":")" + other + "\"}")->getStatus(), "ok");
  EXPECT_TRUE(capture.hasLineContaining("Transfer canceled before its start, ID: " + other));
  // The transfer's own cancel() is not called, because there is no run to end; the manager just
  // forgets it.
  EXPECT_EQ(manager.made.back()->cancels, 0);
  EXPECT_EQ(manager.made.back().use_count(), 1) << "only the test holds it";
  EXPECT_THROW(manager.runTransfer(other), std::runtime_error);
  // Once dropped, the id is unknown, so a second cancel gets the answer for a transfer that was
  // never there.
  EXPECT_EQ(channel.command("cancel_transfer", R"({"transferId":")" + other + "\"}")->getStatus(), "error");
}

// Found by one local peer that created transfers and never started them: each stayed until the process
// ended (747 threads, 304 MB), a cancel of one answered "error", and requests that could never work were
// created all the same.
TEST_F(Manager, RequestsThatCannotWorkAreRefusedBeforeAnythingIsMade) {
  const std::string P = "com.tessarin.interactivetransfer.engine.";
  // Wraps the given members in a transferConfig object, so a case lists only what it changes.
  const auto request = [&](const std::string& members) { return "{\"transferConfig\":{" + members + "}}"; };
  const std::string url = "\"" + P + "url_list\":\"cvtcp://h:1\"";
  // The servers value is expected as a string that holds JSON, which is why its quotes are escaped
  // twice; a real array is refused as "not a JSON text". A server list that names none is refused
  // even when a usable url_list stands beside it. The mode is compared with its case: "send" is
  // not SEND.
  struct Case {
    std::string request;
    std::string error;  // empty: created
  } cases[] = {
      {request(url), ""},
      {request("\"" + P + "mode\":\"SEND\"," + url), ""},
      {request("\"" + P + "mode\":\"RECEIVE\",\"" + P + "servers\":\"[{\\\"target\\\":\\\"h.example\\\"}]\""), ""},
      {request("\"" + P + "mode\":\"send\"," + url), "Unknown transfer mode \"send\": the mode is SEND or RECEIVE"},
      {request("\"" + P + "mode\":2," + url), "Unknown transfer mode \"2\": the mode is SEND or RECEIVE"},
      {request(""), "No server to connect to: the request has neither servers nor a url_list"},
      {"{}", "No server to connect to: the request has neither servers nor a url_list"},
      {request("\"" + P + "url_list\":\"\""), "No server to connect to: the request has neither servers nor a url_list"},
      {request("\"" + P + "servers\":\"[]\"," + url), "Unusable server list: it names no server"},
      {request("\"" + P + "servers\":\"not json\""), "Unusable server list: it names no server"},
      {request("\"" + P + "servers\":[{\"target\":\"h\"}]"), "Unusable server list: the servers are not a JSON text"},
      {request("\"" + P + "servers\":\"{\\\"target\\\":\\\" \\\"}\""), "Unusable server list: Missing Host Name"},
      {"not json", "The transfer request is not a JSON object"},
  };
  std::size_t made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RunTransferTask task;
    task.request = c.request;
    if (c.error.empty()) {
      const std::string id = manager.startDownload(task)->toString();
      // Removing it at once keeps accepted cases from adding up towards the limit on transfers not
      // yet started.
      EXPECT_TRUE(manager.removeTransfer(id));
      ++made;
    } else {
      try {
        manager.startDownload(task);
        ADD_FAILURE() << "created";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    // made also keeps transfers the manager has dropped, so its size rises by one for an accepted
    // request and stays put for a refused one.
    EXPECT_EQ(manager.made.size(), made) << "nothing is made for a refused request";
  }
}

TEST_F(Manager, CreatedTransfersAreBoundedAndReleasedAfterTheirOwnTime) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(create());
  try {
    create();
    ADD_FAILURE() << "a fifth was created";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Too many transfers created and not started (4): start or cancel one first");
  }
  // Still four: the limit is checked before the factory is asked for a transfer, so indexes in
  // made and ids stay in step.
  EXPECT_EQ(manager.made.size(), 4u);
  manager.runTransfer(ids[0]);  // a started one no longer counts
  // ids now has five entries: the first is running, the other four are waiting for their start.
  ids.push_back(create());
  EXPECT_EQ(manager.unstartedCount(), 4u);

  // One millisecond short of the ten minutes nothing may be released; the next advance reaches the
  // limit exactly, and that already counts as over.
  clock.advance(std::chrono::minutes(10) - std::chrono::milliseconds(1));
  manager.releaseUnstarted();
  EXPECT_EQ(manager.unstartedCount(), 4u);
  EXPECT_FALSE(capture.hasLineContaining("released"));
  clock.advance(std::chrono::milliseconds(1));
  manager.releaseUnstarted();
  EXPECT_EQ(manager.unstartedCount(), 0u);
  // Begins at 1 because ids[0] was started and must not be released.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const std::string line = "[TransferManager-WARN] Transfer not started within 600 s of its creation, released, ID: " + ids[i];
    std::size_t count = 0;
    for (const std::string& logged : capture.lines()) count += logged.find(line) != std::string::npos;
    // Exactly one line per transfer: the first sweep found nothing due, and the second must not
    // report a transfer twice.
    EXPECT_EQ(count, 1u) << line;
    EXPECT_EQ(manager.made[i].use_count(), 1) << "only the test holds " << ids[i];
    EXPECT_THROW(manager.runTransfer(ids[i]), std::runtime_error);
  }
  EXPECT_TRUE(manager.hasTransfers());  // the started one runs on

  // A create sweeps first: at the bound, transfers past their time make room.
  for (int i = 0; i < 4; ++i) create();
  clock.advance(std::chrono::minutes(10));
  // The four old transfers fill the limit, but their time is up. They are released first, so this
  // create succeeds and is the only one left waiting.
  const std::string fresh = create();
  EXPECT_EQ(manager.unstartedCount(), 1u);
  manager.runTransfer(fresh);
}

TEST_F(Manager, SetBandwidthNeedsARunningTransferAndANumber) {
  auto transfer = running();
  // Spaces around the number are accepted, but a sign or trailing letters are not: "12abc" is
  // refused rather than read as 12.
  struct Case {
    std::string payload;
    std::string status;
  } cases[] = {
      {R"({"transferId":"T1","bandwidth":"5000"})", "ok"},
      {R"({"transferId":"T1","bandwidth":" 700 "})", "ok"},
      {R"({"transferId":"T1","bandwidth":"fast"})", "error"},
      {R"({"transferId":"T1","bandwidth":"-5"})", "error"},
      {R"({"transferId":"T1","bandwidth":"12abc"})", "error"},
      {R"({"transferId":"T1"})", "error"},
      {R"({"transferId":"T9","bandwidth":"5000"})", "error"},
      {"not json", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(channel.command("set_bandwidth", c.payload)->getStatus(), c.status) << c.payload;
  // Only the two accepted values reached the transfer, in the order they were sent.
  EXPECT_EQ(transfer->bandwidth, (std::vector<uint64_t>{5000, 700}));
  EXPECT_TRUE(capture.hasLineContaining("Did not find the corresponding transfer : T9"));
  // The line gives the payload's length and where parsing failed, not its text; "not json" has 8
  // bytes and fails at the first.
  EXPECT_TRUE(capture.hasLineContaining("Invalid bandwidth command payload : 8 bytes, not JSON at byte 0"));
}

TEST_F(Manager, NetworkChangeAnswersFirstThenHandsTheProxyToRunningTransfers) {
  auto first = running();
  auto second = running();
  EXPECT_EQ(channel.command("network_changed", "")->getStatus(), "ok");
  EXPECT_EQ(first->proxies, (std::vector<std::string>{":"}));  // no proxy: empty host and port
  EXPECT_EQ(second->proxies, (std::vector<std::string>{":"}));
  EXPECT_EQ(manager.reloads, 1);

  detector->url = "http://proxy.example.test:3128";
  channel.command("network_changed", "");
  EXPECT_EQ(first->proxies.back(), "proxy.example.test:3128");
}

TEST_F(Manager, AFailedStartLeavesTheTransferNeitherCreatedNorRunning) {
  manager.nextFailsStart = true;
  RunTransferTask task;
  task.request = kRequest;
  const std::string id = manager.startDownload(task)->toString();
  EXPECT_THROW(manager.runTransfer(id), std::runtime_error);
  EXPECT_FALSE(manager.hasTransfers());
  // The failed transfer does not go back to the created ones either, so it cannot be started a
  // second time.
  EXPECT_FALSE(manager.removeTransfer(id));
  // A start that fails also leaves nothing running, so anyone waiting for the last end is told.
  EXPECT_EQ(notifier.allCompleted(), 1u);
  EXPECT_TRUE(capture.hasLineContaining("run transfer failed : refused at start"));
}

TEST_F(Manager, ARepeatedStartKeepsTheRunningTransferTracked) {
  auto transfer = running();
  // The repeat must fail without the tidying up that follows a failed start, which would take the
  // running transfer out of the books and announce an end.
  EXPECT_THROW(manager.runTransfer("T1"), std::runtime_error);
  EXPECT_TRUE(manager.hasTransfers());
  EXPECT_EQ(transfer->starts, 1);
  EXPECT_EQ(notifier.allCompleted(), 0u);
  // Still being cancellable proves that the manager has kept the transfer under its id.
  EXPECT_EQ(channel.command("cancel_transfer", R"({"transferId":"T1"})")->getStatus(), "ok");
}

TEST_F(Manager, NothingIsCreatedOrRunWhileStopped) {
  manager.stop();
  // stop() takes its command handlers off the channel, so commands no longer reach the manager.
  EXPECT_TRUE(channel.handlers.empty());
  // The task has no request text. A bad request gives invalid_argument, which is not a
  // runtime_error, so the exception expected here shows that the stopped state is checked first.
  RunTransferTask task;
  EXPECT_THROW(manager.startUpload(task), std::runtime_error);
  EXPECT_THROW(manager.runTransfer("T1"), std::runtime_error);
  EXPECT_TRUE(manager.made.empty());
}

// The manager over the client's own layers (the factory's recorder and publisher) around scripted
// library transfers; it keeps a weak handle of each transfer it made.
class LayeredManager : public TransferManager {
 public:
  using TransferManager::TransferManager;
  bool holds(const std::string& id) { return findTrackedTransfer(id) != nullptr; }
  // True when the last owner of the transfer is gone, which is later than, and not the same as,
  // the manager no longer finding it by id. An id that was not made throws.
  bool released(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_.at(id).expired();
  }

 protected:
  std::shared_ptr<Plx::Transfer> createTransfer(bool, const std::string&) override {
    auto transfer = std::make_shared<client_test::FakeTransfer>();
    // The lock covers both the number taken from the map's size and the new entry, so two creates
    // cannot get the same id.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = "T" + std::to_string(made_.size() + 1);
    transfer->setResult("getTransferId", id);
    std::vector<std::shared_ptr<Plx::TransferNotification>> script{client_test::makeState(Plx::CONNECTING, id),
                                                                   client_test::makeState(Plx::TRANSFERRING, id)};
    // Sixty progress steps after the two states give the run some length, so that a cancel can
    // fall into the middle of it.
    for (uint64_t bytes = 1; bytes <= 60; ++bytes) script.push_back(client_test::makeProgress(bytes, 60, 0, id));
    transfer->setRunScript(std::move(script));
    made_[id] = transfer;
    return transfer;
  }
  std::shared_ptr<Plx::Transfer> decorate(const std::shared_ptr<Plx::Transfer>& transfer,
                                          const std::string& request) override {
    // The real layers are put on before the lock is taken, so no code of the base class runs under
    // this mutex.
    auto top = TransferManager::decorate(transfer, request);
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the library transfer's handle with that of the outermost layer, the object the
    // manager is given; released() is about that one from here on.
    made_[transfer->getTransferId()] = top;
    return top;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Plx::Transfer>> made_;
};

// Cancels at random moments of running transfers (before the run thread begins, during the run, as it
// ends): whatever the order of the library's delivery thread, the cancel's finalisation and the end
// event's own, the final event reaches the transfer bus, from which every session sends it, exactly
// once per transfer and while the manager still holds the transfer.
TEST(ManagerFinalEvent, ReachesTheBusOnceBeforeTheTransferIsLetGoWhateverTheMomentOfTheCancel) {
  client_test::ClientServices services;
  RecordingChannel channel;
  RecordingNotifier notifier;
  ServiceContainer::registerInstance<IRemoteCmdChannel>(&channel);
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  LineCapture capture;
  LayeredManager manager(AppEnvironment::create(fileops::FilePath(services.folder.path())));

  // Guards the two records below, which the delivery threads write and the test thread reads.
  std::mutex mutex;
  std::map<std::string, int> finalEvents;
  std::vector<std::string> afterRelease;
  // Set before the manager starts, so the first transfer's events are already counted. Anything
  // but the final transfer event is passed over.
  services.broker.onEvent = [&](const AppTransferEvent& event) {
    if (event.getEventCategory() != AppTransferEventIdentifier::EVENT || event.getCode() != Plx::POST_TRANSFER_EVENT)
      return;
    const std::string id = event.getTransferId().toString();
    // Asked before the mutex is taken, so the test does not hold its own lock while it calls into
    // the manager.
    const bool held = manager.holds(id);
    std::lock_guard<std::mutex> lock(mutex);
    ++finalEvents[id];
    if (!held) afterRelease.push_back(id);
  };
  manager.initialize();
  manager.start();

  // A fixed seed gives the same series of delays in each run, although the threads may still
  // interleave differently.
  std::mt19937 random(59);
  int cancelledWhileRunning = 0;
  int transfers = 0;
  // Runs until 200 cancels have hit a running transfer. Many may come too late, so 2000 transfers
  // is the bound that keeps the loop from going on for ever.
  while (cancelledWhileRunning < 200 && transfers < 2000) {
    RunTransferTask task;
    task.request = kRequest;
    task.isDownload = true;
    const std::string id = manager.startDownload(task)->toString();
    ++transfers;
    manager.runTransfer(id);
    // A pause of 0 to 299 microseconds spreads the cancels from before the run begins to after it
    // has ended.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
    // Looked up before the cancel, because afterwards the transfer may already be gone. A cancel
    // counts only if the transfer was held here and the command was accepted.
    const bool wasRunning = manager.holds(id);
    if (channel.command("cancel_transfer", R"({"transferId":")" + id + "\"}")->getStatus() == "ok" && wasRunning)
      ++cancelledWhileRunning;
    // The final event is due before the release, so once the last owner is gone the count must
    // already be 1.
    ASSERT_TRUE(pollUntil([&] { return manager.released(id); })) << id;
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] gives 0 for a transfer without a final event, so a lost event fails here just as
    // a doubled one does.
    ASSERT_EQ(finalEvents[id], 1) << id;
  }
  EXPECT_GE(cancelledWhileRunning, 200);
  // The manager is stopped before the totals are read, and the counts are checked once more: an
  // event that came late, after its round was checked, would show as 2.
  manager.stop();
  manager.cleanup();
  std::lock_guard<std::mutex> lock(mutex);
  // One entry for each transfer made: none was left out, and no event came with an unknown id.
  EXPECT_EQ(finalEvents.size(), static_cast<std::size_t>(transfers));
  for (const auto& [id, count] : finalEvents) EXPECT_EQ(count, 1) << id;
  EXPECT_TRUE(afterRelease.empty());
  EXPECT_FALSE(capture.hasLineContaining("The final event of the transfer was not delivered"));
}

TEST(ManagerInitialize, AFailureFailsThePhase) {
  ServiceContainer::clear();  // no configuration to read the log level from
  TransferManager manager;
  // The exception of the failed lookup leaves initialize() unchanged, so the caller learns that
  // the phase did not succeed.
  EXPECT_THROW(manager.initialize(), std::out_of_range);
}

}  // namespace
