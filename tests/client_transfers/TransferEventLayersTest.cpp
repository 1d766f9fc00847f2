// The recorder and the publisher around a transfer: the order of recording, publishing and the
// caller's handler; the records published for events, states, errors, progress and the manifest; and
// that no failure of a layer keeps POST_TRANSFER_EVENT from the layers outside and the caller.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/InfoLevelEventFilter.h"
#include "client/PostTransferEventProcessor.h"
#include "client/TransferEventPublisher.h"
#include "client/TransferEventRecorder.h"
#include "modules/base/ServiceContainer.h"
#include "portal/StatisticsParser.h"
#include "tests/client_support/ClientServices.h"
#include "tests/client_support/FakeTransfer.h"
#include "tests/support/LineCapture.h"

using client::TransferEventPublisher;
using client::TransferEventRecorder;
using client_test::FakeTransfer;
using client_test::makeError;
using client_test::makeEvent;
using client_test::makeProgress;
using client_test::makeState;

namespace {

// The type is copied into published records, the throttle gives the publisher a period of 5, and
// the endpoint makes the end of a transfer send one HTTP post that the tests can count.
const std::string kRequest = R"({"transferType": "Interactive", "progressThrottle": "5",
  "transferConfig": {"app.metrics.performance.endpoint": "https://stats.example/perf"}})";

// A complete final event. The publisher reads "status" and the size from these values, and the
// last test sends the same event without them to make publishing fail.
std::shared_ptr<Plx::TransferEvent> postEvent() {
  return makeEvent(Plx::POST_TRANSFER_EVENT, "SUCCESS",
                   {{"status", "SUCCESS"}, {"transferSize", "77"}, {"destination", "/dl"}});
}

// What the caller (the transfer manager) sees, in order.
struct Caller {
  // Registers on the outermost layer, so whatever is seen here has already passed the recorder and
  // the publisher. The handlers keep a bare `this`, so a Caller must stay alive until the fake is
  // drained.
  void attach(Plx::Transfer& top) {
    top.addEventHandler([this](const auto& n) { add("event " + std::to_string(n->getEventType())); });
    top.addStateHandler([this](const auto& n) { add("state " + std::to_string(n->getState())); });
    top.addErrorHandler([this](const auto& n) { add("error " + std::to_string(n->getErrorType())); });
    top.addProgressHandler([this](const auto& n) { add("progress " + std::to_string(n->getBytesTransferred())); });
  }
  // Handlers run on the fake's delivery thread while the test reads from its own, so both sides
  // take the lock.
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(what);
  }
  // Returns a copy made under the lock, so later deliveries do not change what a test compares.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Holds the stubbed services, one fake transfer and a clock the test moves by hand. Tests build
// the layers with stack(), attach a Caller, deliver notifications and drain before they look at
// the records, since delivery is asynchronous.
class TransferEventLayersTest : public ::testing::Test {
 protected:
  TransferEventLayersTest() {
    logger::get_logger("TransferEventPublisher")->set_level(logger::trace);
    services.config.setLevel("info");
    // This id names the files the layers write, perf/fake-transfer.txt and
    // Manifest/temp/fake-transfer.json, so the tests can find them.
    fake->setResult("getTransferId", "fake-transfer");
  }
  // The stack the factory builds: publisher(recorder(fake)).
  std::shared_ptr<TransferEventPublisher> stack(const std::string& text = kRequest) {
    // The recorder is the inner layer, so its step runs before the publisher's. Its chain is built
    // and the publisher initialised before a test registers a handler.
    recorder = std::make_shared<TransferEventRecorder>(fake, text);
    recorder->buildChain();
    // The publisher takes its time from `now`, so throttling can be tested without waiting. The
    // function keeps `this`, which ties the stack to the life of the fixture.
    auto top = std::make_shared<TransferEventPublisher>(recorder, text, [this] { return now.load(); });
    top->init();
    return top;
  }
  std::vector<std::shared_ptr<AppTransferEvent>> events() { return services.broker.events(); }

  // Declared first and therefore destroyed last, after the recorder and the fake that use these
  // services.
  client_test::ClientServices services;
  std::shared_ptr<FakeTransfer> fake = std::make_shared<FakeTransfer>();
  std::shared_ptr<TransferEventRecorder> recorder;
  // Counted in the unit of the throttle period, so moving it from 1000 to 1005 is one period of 5.
  // Atomic because the delivery thread reads it.
  std::atomic<int64_t> now{1000};
  LineCapture capture;
};

TEST_F(TransferEventLayersTest, EveryNotificationIsRecordedThenPublishedThenHandedToTheCaller) {
  auto top = stack();
  std::vector<std::string> order;
  std::mutex orderMutex;
  // Called while a record is being published, so the size of the recorder's collection at that
  // moment shows whether the notification was recorded first.
  services.broker.onEvent = [&](const AppTransferEvent& e) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(
        "publish " + std::to_string(e.getCode()) + " collected " +
        std::to_string(recorder->getEventCollection()->size()) +
        (e.getCode() == 6 ? (services.folder.read("perf/fake-transfer.txt").empty() ? " no file" : " file") : ""));
  };
  Caller caller;
  caller.attach(*top);
  // Two layers and the caller share one registration, because each layer wraps the handler given
  // to it before passing it down.
  EXPECT_EQ(fake->handlerCount(Plx::TRANSFER_NOTIFICATION_EVENT), 1u) << "one handler per layer stack and kind";
  // The fake itself adds state 1 before this script and state 12 and event 6 after it, so three
  // scripted notifications make six seen by the caller.
  fake->setRunScript({makeEvent(Plx::PRE_TRANSFER_EVENT, "", {{"connected_server", "s1"}, {"used_relay", ""}}),
                      makeProgress(5, 10), makeError(Plx::CONNECTION_FAILURE, "lost")});
  top->start();
  top->waitForCompletion();
  // Waiting for completion does not promise that the handlers have run; draining does.
  fake->drain();
  EXPECT_EQ(caller.get(),
            (std::vector<std::string>{"state 1", "event 0", "progress 5", "error 7", "state 12", "event 6"}));
  // The count jumps from 2 to 4 because the progress in between is recorded as the third but
  // published through a separate channel that onEvent does not see. By event 6 the statistics file
  // is already on disk.
  EXPECT_EQ(order, (std::vector<std::string>{"publish 1 collected 1", "publish 0 collected 2", "publish 7 collected 4",
                                             "publish 12 collected 5", "publish 6 collected 6 file"}));
  EXPECT_EQ(services.broker.progress().size(), 1u);
  EXPECT_EQ(fake->callCount("start"), 1);
  // One post for the whole run, although six notifications passed through the recorder.
  EXPECT_EQ(services.http.sent().size(), 1u);
}

TEST_F(TransferEventLayersTest, TheRecordersFilterFollowsTheConfiguredLevel) {
  // "bogus" stands for a value the recorder does not know.
  for (const char* level : {"info", "trace", "off", "bogus"}) {
    services.config.setLevel(level);
    TransferEventRecorder r(fake, "{}");
    const auto filter = r.createEventFilter();
    // Names the filter by its actual type, as the factory method returns it through a base
    // pointer.
    const std::string name = dynamic_cast<client::OffLevelEventFilter*>(filter.get())     ? "off"
                             : dynamic_cast<client::InfoLevelEventFilter*>(filter.get())  ? "info"
                             : dynamic_cast<client::TraceLevelEventFilter*>(filter.get()) ? "trace"
                                                                                          : "?";
    // An unknown level gives the trace filter; each known one gives its own.
    EXPECT_EQ(name, std::string(level) == "bogus" ? "trace" : level);
  }
}

TEST_F(TransferEventLayersTest, APostTransferEventOfAManifestTransferPublishesTheEventThenTheManifest) {
  // The publisher asks the transfer whether it makes a manifest; this scripted answer switches the
  // second record on.
  fake->setResult("isGenerateManifest", "true");
  Plx::TransferStatistics statistics;
  statistics.transferId = "fake-transfer";
  statistics.totalTransferredBytes = 77;
  // One file is enough to give the manifest content that can be compared with the parser's own
  // output.
  statistics.files.push_back(Plx::FileResult{"a/b.txt", "SUCCESS", 77, 77, "F", 1700000000});
  fake->setStatistics(statistics);
  // The log path belongs to the logger and not to the fixture, so it is set for this check and put
  // back to empty afterwards.
  logger::set_log_file_path("/app/Logs/TessarinClient.log");
  auto top = stack();
  Caller caller;
  caller.attach(*top);
  fake->deliver(postEvent());
  fake->drain();
  const auto published = events();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]->getEventCategory(), AppTransferEvent::EVENT);
  EXPECT_EQ(published[0]->getCode(), 6u);
  EXPECT_EQ(published[0]->getCodeMessage(), "SUCCESS");
  EXPECT_EQ(published[0]->getStatus(), "SUCCESS");
  EXPECT_EQ(published[0]->getBytesTransferred(), "77");
  EXPECT_EQ(published[0]->getDestination(), "/dl");
  EXPECT_EQ(published[0]->getLogFile(), "/app/Logs/TessarinClient.log");
  EXPECT_EQ(published[0]->getTransferType(), "Interactive");
  EXPECT_EQ(published[1]->getEventCategory(), AppTransferEvent::METADATA);
  const std::string path = services.folder.file("Manifest/temp/fake-transfer.json");
  EXPECT_EQ(published[1]->getManifestPath(), path);
  // The file must equal the serialised statistics exactly, so a partly written manifest would fail
  // here.
  EXPECT_EQ(services.folder.read("Manifest/temp/fake-transfer.json"), StatisticsParser().toJsonText(statistics));
  // Two records come from one event, and the caller still gets that event once.
  EXPECT_EQ(caller.get(), (std::vector<std::string>{"event 6"}));
  logger::set_log_file_path("");

  // Without the property only the event is published, and no file is written.
  fake->setResult("isGenerateManifest", "false");
  // Removes the manifest left by the first half; otherwise the last check would find that old
  // file.
  std::remove(path.c_str());
  fake->deliver(postEvent());
  fake->drain();
  // Two records from the first delivery and one from this one.
  EXPECT_EQ(events().size(), 3u);
  EXPECT_TRUE(services.folder.read("Manifest/temp/fake-transfer.json").empty());
}

// A manifest that cannot be written (here its folder's place holds a file) is not announced: the
// event goes on, no record names a file that is not there whole, and the error line names the cause.
TEST_F(TransferEventLayersTest, AManifestThatCannotBeSavedIsNotAnnounced) {
  fake->setResult("isGenerateManifest", "true");
  // A plain file where the folder should be makes creating anything below it fail with "Not a
  // directory", which does not depend on the rights of the user running the test.
  services.folder.write("Manifest", "not a folder");
  auto top = stack();
  Caller caller;
  caller.attach(*top);
  fake->deliver(postEvent());
  fake->drain();
  const auto published = events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]->getEventCategory(), AppTransferEvent::EVENT);
  EXPECT_EQ(caller.get(), (std::vector<std::string>{"event 6"}));
  EXPECT_TRUE(capture.hasLineContaining("Cannot write to file: " + services.folder.file("Manifest/temp/fake-transfer.json") +
                                        ", Not a directory"))
      << ::testing::PrintToString(capture.lines());
}

TEST_F(TransferEventLayersTest, EventsStatesAndErrorsBecomeTheirRecords) {
  Plx::TransferStatistics statistics;
  // The size has to come from the transfer's statistics: the COMPLETED record carries 4096, while
  // the CONNECTED one stays at "0".
  statistics.totalTransferredBytes = 4096;
  fake->setStatistics(statistics);
  auto top = stack();
  Caller caller;
  caller.attach(*top);
  // Eleven notifications of three kinds go through in a fixed order, so the records can be checked
  // by position. Event type 7 has no record, which makes ten and moves the first state to position
  // 5.
  for (const auto& n : std::vector<std::shared_ptr<Plx::TransferNotification>>{
           makeEvent(Plx::PRE_TRANSFER_EVENT, "pre", {{"connected_server", "s1"}, {"used_relay", ""}}),
           makeEvent(Plx::PRE_TRANSFER_EVENT, "pre", {{"connected_server", "s2"}, {"used_relay", "r1"}}),
           makeEvent(Plx::TRANSFER_QUEUED, "queued", {{"WAIT_TIME_ESTIMATE", "30"}}),
           makeEvent(Plx::RESTART_EVENT, "again", {{"currentRetry", "1"}, {"maxRetries", "4"}}),
           makeEvent(Plx::BANDWIDTH_THROTTLE_EVENT, "bw", {{"BANDWIDTH_THROTTLE", "800"}}),
           makeEvent(7, "unknown type"), makeState(Plx::STARTED), makeState(Plx::CONNECTED), makeState(Plx::COMPLETED),
           makeError(Plx::HOST_NOT_FOUND_ERROR, "no host"), makeError(Plx::CONNECTION_FAILURE, "lost", "server")})
    fake->deliver(n);
  fake->drain();
  const auto published = events();
  ASSERT_EQ(published.size(), 10u);
  EXPECT_EQ(published[0]->getConnectedServer(), "s1");
  EXPECT_EQ(published[1]->getUsedRelay(), "r1");
  EXPECT_EQ(published[2]->getEtaTime(), "30");
  EXPECT_EQ(published[3]->getCurrentRetry(), "1");
  EXPECT_EQ(published[3]->getMaxRetries(), "4");
  EXPECT_EQ(published[4]->getCode(), 4u);
  EXPECT_EQ(published[4]->getCodeMessage(), "bw");
  EXPECT_EQ(published[5]->getEventCategory(), AppTransferEvent::STATUS);  // type 7 published nothing
  EXPECT_EQ(published[5]->getCodeMessage(), "STARTED");
  EXPECT_EQ(published[5]->getTransferType(), "Interactive");
  EXPECT_EQ(published[6]->getCode(), 3u);
  EXPECT_EQ(published[6]->getCodeMessage(), "CONNECTED");
  EXPECT_EQ(published[6]->getBytesTransferred(), "0");
  EXPECT_EQ(published[7]->getCodeMessage(), "COMPLETED");
  EXPECT_EQ(published[7]->getBytesTransferred(), "4096");
  EXPECT_EQ(published[8]->getEventCategory(), AppTransferEvent::ERROR);
  EXPECT_EQ(published[8]->getCode(), 8u);
  EXPECT_EQ(published[9]->getCodeMessage(), "lost");
  EXPECT_EQ(published[9]->getErrorPropertyName(), "server");
  EXPECT_EQ(caller.get().size(), 11u) << "the caller sees every notification, type 7 included";
  // An empty "used_relay" is written as "(no relay)" and a filled one by its name.
  EXPECT_TRUE(capture.hasLineEndingWith("Pre-Transfer Event. Connected server: s1, (no relay), ID: fake-transfer"));
  EXPECT_TRUE(capture.hasLineEndingWith("Pre-Transfer Event. Connected server: s2, relay: r1, ID: fake-transfer"));
  EXPECT_TRUE(
      capture.hasLineEndingWith("[TransferEventPublisher-DEBUG] Did not find the corresponding event handler."));
  // A host that was not found is logged at DEBUG, whereas the failed connection below is an ERROR;
  // both are still published as error records.
  EXPECT_TRUE(capture.hasLineEndingWith(
      "[TransferEventPublisher-DEBUG] Transfer Error Event: HOST_NOT_FOUND_ERROR, ID: fake-transfer"));
  EXPECT_TRUE(capture.hasLineEndingWith(
      "[TransferEventPublisher-ERROR] Transfer Error Event: CONNECTION_FAILURE, ID: fake-transfer"));
}

TEST_F(TransferEventLayersTest, ThrottledProgressIsNotPublishedButReachesTheCaller) {
  auto top = stack();
  EXPECT_EQ(top->throttler().getPeriod(), 5);
  Caller caller;
  caller.attach(*top);
  // Zeroed first, so the one counter set below is the only value that can turn up in the published
  // record.
  transfer_progress_stats stats{};
  stats.dataplane_bytes_sent = 123;
  // Built by hand because the record must also carry the remaining time 9, the rate 8000 and the
  // data plane counter.
  fake->deliver(std::make_shared<Plx::TransferProgress>("fake-transfer", 0, 100, 0, 9, 8000, &stats));
  fake->drain();
  now = 1005;
  fake->deliver(makeProgress(0, 100));  // a period after the last pass: passes, and the next one is held back
  fake->drain();
  // One unit after the pass at 1005, less than the period of 5, so this one is held back.
  now = 1006;
  fake->deliver(makeProgress(0, 100));
  fake->drain();
  const auto progress = services.broker.progress();
  // Three were delivered: 1000 passes as the first, 1005 passes because 5 units have gone by, and
  // 1006 does not.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]->getTotalBytes(), 100u);
  EXPECT_EQ(progress[0]->getEstTimeRemaining(), 9u);
  EXPECT_EQ(progress[0]->getTransferRate(), 8000u);
  EXPECT_EQ(progress[0]->getOtherStats().dataplane_bytes_sent, 123u);
  // Throttling limits the records alone; the caller's handler runs for each of the three.
  EXPECT_EQ(caller.get(), (std::vector<std::string>{"progress 0", "progress 0", "progress 0"}));
  EXPECT_TRUE(
      capture.hasLineContaining("Transfer Progress Event (throttled). Transferred: 0; Total: 100; Percentage: 0%"));
  // Values on both sides of what the throttler accepts; either one gives the period 3 instead of
  // an error.
  for (const char* throttle : {"0", "61"}) {
    auto other =
        std::make_shared<TransferEventPublisher>(fake, std::string("{\"progressThrottle\": \"") + throttle + "\"}");
    other->init();
    EXPECT_EQ(other->throttler().getPeriod(), 3) << throttle;
  }
}

TEST_F(TransferEventLayersTest, NoFailureOfALayerKeepsThePostTransferEventFromTheCaller) {
  fake->setResult("isGenerateManifest", "true");
  auto top = stack();
  Caller caller;
  caller.attach(*top);
  // Removed after the stack is set up, so the paths are found missing when the event arrives and
  // not while the layers are being built.
  ServiceContainer::unregister<AppPathConfigurator>();  // neither the perf file nor the manifest can be made
  // Three separate steps now fail for one event: the statistics file, the event record for want of
  // "status", and the manifest. Each is caught and logged by itself, so the next still gets its
  // turn and the event reaches the caller.
  fake->deliver(makeEvent(Plx::POST_TRANSFER_EVENT, "no values"));  // no "status", no "transferSize"
  fake->drain();
  EXPECT_TRUE(capture.hasLineContaining("Writing the local stats file failed"));
  EXPECT_TRUE(capture.hasLineEndingWith(
      "[TransferEventPublisher-WARN] Failed to publish transfer event: INVALID KEY ENTRY: status"));
  EXPECT_TRUE(capture.hasLineContaining("[TransferEventPublisher-WARN] Failed to publish transfer metadata: "));
  EXPECT_EQ(services.http.sent().size(), 1u) << "the post does not depend on the file";

  // A recorder whose chain throws, and a bus that refuses every record.
  struct BrokenRecorder : TransferEventRecorder {
    using TransferEventRecorder::TransferEventRecorder;
    // Throws in place of the chain, so the failure happens inside the recorder's own step, ahead
    // of the publisher's.
    void record(const std::shared_ptr<Plx::TransferEvent>&) override { throw std::runtime_error("chain broke"); }
    void record(const std::shared_ptr<Plx::TransferStateEvent>&) override { throw std::runtime_error("chain broke"); }
  };
  // This second stack sits on the same fake as the first, whose handlers stay registered, so each
  // notification from here on reaches both callers.
  auto broken = std::make_shared<BrokenRecorder>(fake, kRequest);
  auto outer = std::make_shared<TransferEventPublisher>(broken, kRequest);
  outer->init();
  Caller second;
  second.attach(*outer);
  // Now the inner and the outer layer fail on the same notification, and the handler behind both
  // must still run.
  services.broker.failing = true;
  fake->deliver(postEvent());
  fake->deliver(makeState(Plx::COMPLETED));
  fake->drain();
  EXPECT_EQ(second.get(), (std::vector<std::string>{"event 6", "state 12"}));
  // The first event 6 is the one without values from above; the second caller was attached after
  // it and so has one entry fewer.
  EXPECT_EQ(caller.get(), (std::vector<std::string>{"event 6", "event 6", "state 12"}));
  // Each failure is logged under the name of the layer it happened in, which tells the two apart.
  EXPECT_TRUE(capture.hasLineEndingWith("[TransferEventRecorder-WARN] transfer layer step failed: chain broke"));
  EXPECT_TRUE(capture.hasLineEndingWith(
      "[TransferEventPublisher-WARN] transfer layer step failed: TMPI task pool is not running"));
}

}  // namespace
