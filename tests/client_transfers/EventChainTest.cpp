// A transfer's chain of event processors: what each recording level keeps, the local statistics file
// and the posted statistics at the end of the transfer, the refusals of the post, and the progress
// throttler on an injected clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/EventCollection.h"
#include "client/InfoLevelEventFilter.h"
#include "client/TransferEventRecorder.h"
#include "client/TransferProgressThrottler.h"
#include "modules/base/ServiceContainer.h"
#include "tests/client_support/ClientServices.h"
#include "tests/client_support/FakeTransfer.h"
#include "tests/support/LineCapture.h"

using client::EventCollection;
using client::InfoLevelEventFilter;
using client::TransferEventRecorder;
using client::TransferProgressThrottler;
using client_test::makeEvent;
using client_test::makeProgress;
using client_test::makeState;

namespace {

std::string request(const std::string& endpoint) {
  // The endpoint goes into the JSON text unescaped, so it must hold no quote or backslash.
  return R"({"transferType": "Interactive", "transferConfig": {"app.metrics.performance.endpoint": ")" + endpoint +
         R"(", "com.tessarin.interactivetransfer.engine.api_key": "KEY-1"}})";
}

std::shared_ptr<Plx::TransferEvent> postEvent(const std::string& id = "t-1") {
  // The id matters to the checks: it names the local file they read, perf/t-1.txt, and comes back
  // as teclTransferId in the posted body.
  return makeEvent(Plx::POST_TRANSFER_EVENT, "SUCCESS",
                   {{"status", "SUCCESS"}, {"transferSize", "77"}, {"destination", "/"}}, id);
}

class EventChainTest : public ::testing::Test {
 protected:
  EventChainTest() {
    // Some of the lines the tests look for are written at debug level, so the loggers are opened
    // that far.
    for (const char* name : {"PostTransferEventProcessor", "EventStatsJsonWriter"})
      logger::get_logger(name)->set_level(logger::debug);
  }
  // A recorder over the fake with its chain built at `level`.
  std::shared_ptr<TransferEventRecorder> recorder(const std::string& level, const std::string& text) {
    // The level is set before buildChain(), since the chain is made for the level then in force.
    services.config.setLevel(level);
    auto made = std::make_shared<TransferEventRecorder>(transfer, text);
    // The clock moves on by one at each reading, so a stamp tells which reading it came from. The
    // lambda holds `this`: a recorder must not outlive the test object.
    made->setClock([this] { return clock++; });
    made->buildChain();
    return made;
  }
  std::vector<std::string> collected(const TransferEventRecorder& r) {
    std::vector<std::string> items;
    const EventCollection& c = *r.getEventCollection();
    for (std::size_t i = 0; i < c.size(); ++i) {
      // An entry becomes "kind:value", with the value read from the field that fits the kind.
      // Progress of 10 bytes gives "1:10" and the STARTED state gives "4:1".
      const auto& n = *c.at(i).notification;
      const char* key = n.kind() == Plx::TRANSFER_NOTIFICATION_PROGRESS ? "bytesTransferred"
                        : n.kind() == Plx::TRANSFER_NOTIFICATION_EVENT  ? "event_type"
                        : n.kind() == Plx::TRANSFER_NOTIFICATION_ERROR  ? "error_type"
                                                                        : "TransferState";
      items.push_back(std::to_string(n.kind()) + ":" + n.getValue(key));
    }
    return items;
  }

  client_test::ClientServices services;
  std::shared_ptr<client_test::FakeTransfer> transfer = std::make_shared<client_test::FakeTransfer>();
  int64_t clock = 17096224890000000;
  LineCapture capture;
};

TEST_F(EventChainTest, EachLevelKeepsItsShareOfTheNotifications) {
  const std::vector<uint64_t> bytes = {10, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  for (const std::string level : {"info", "trace", "off"}) {
    SCOPED_TRACE(level);
    auto r = recorder(level, "{}");
    // Taken after the chain is built, so it is the value the next reading returns. If anything
    // read the clock before the first record is stamped, that stamp would be higher and the check
    // below would fail.
    const int64_t first = clock;
    r->record(makeState(Plx::STARTED));
    r->record(makeEvent(Plx::PRE_FILE_EVENT, "file"));
    for (uint64_t b : bytes) r->record(makeProgress(b, 100));
    r->record(client_test::makeError(Plx::CONNECTION_FAILURE, "x"));
    const std::vector<std::string> got = collected(*r);
    if (level == "trace") {
      // Nothing is dropped at trace: the state and the file event, 11 progress records including
      // the repeated 10, and the error make 14.
      EXPECT_EQ(got.size(), 2 + bytes.size() + 1);
    } else {
      // Of the 11 progress records, 10, 20 and 30 stay, while the repeated 10 and those from 40 to
      // 100 do not. The error is kept although it comes after them.
      std::vector<std::string> expected = {"4:1", "1:10", "1:20", "1:30", "2:7"};
      if (level == "off") expected.insert(expected.begin() + 1, "3:2");  // PRE_FILE_EVENT kept at "off"
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(r->getEventCollection()->at(0).timestamp, first) << "stamped with the recorder's clock";
    EXPECT_THROW(r->getEventCollection()->at(got.size()), std::out_of_range);
  }
}

TEST_F(EventChainTest, AtOffAManyFileTransferKeepsABoundedCollection) {
  auto r = recorder("off", "{}");
  for (uint64_t i = 1; i <= 5000; ++i) {
    r->record(makeEvent(Plx::PRE_FILE_EVENT, "file " + std::to_string(i)));
    r->record(makeProgress(i, 5000));
  }
  r->record(makeState(Plx::COMPLETED));
  r->record(postEvent());
  // 10,002 records go in. What stays is the capped number of file events, 3 progress records, and
  // the final state and post event, which must still be kept after the cap is reached.
  EXPECT_EQ(r->getEventCollection()->size(), client::OffLevelEventFilter::kMaxFileEvents + 3 + 2);
  EXPECT_EQ(collected(*r).back(), "3:6");
}

TEST_F(EventChainTest, TheEndOfTheTransferWritesTheFileAndPostsTheStatistics) {
  for (const std::string level : {"trace", "info", "off"}) {
    SCOPED_TRACE(level);
    services.folder.write("perf/.keep", "");
    // The rounds share one id and so one file. Without the removal, the file left by "info" would
    // make the "off" round look as if it had written one.
    std::remove(services.folder.file("perf/t-1.txt").c_str());
    const std::size_t before = services.http.sent().size();
    auto r = recorder(level, request("https://stats.example/perf?sig=abc"));
    r->record(makeState(Plx::STARTED));
    for (uint64_t b = 1; b <= 10; ++b) r->record(makeProgress(b * 10, 100));
    r->record(postEvent());
    const bool wrote = !services.folder.read("perf/t-1.txt").empty();
    EXPECT_EQ(wrote, level != "off");
    EXPECT_EQ(capture.hasLineEndingWith("Writing local stats file at " + level + " level"), level != "off");
    const auto sent = services.http.sent();
    // The list of sent requests grows over the rounds, hence the count relative to `before`.
    // ASSERT stops here on a mismatch, because the checks below rely on the last element being
    // this round's post.
    ASSERT_EQ(sent.size(), before + 1);
    const RestRequest& post = sent.back().request;
    EXPECT_EQ(sent.back().method, "POST async");
    EXPECT_EQ(post.url, "https://stats.example/perf?sig=abc");
    EXPECT_EQ(post.callType, 15);
    Json::Value head(Json::objectValue);
    head["Accept"] = "application/json";
    EXPECT_EQ(post.json["head"], head);
    int progress = 0;
    for (const Json::Value& record : post.json["body"]["events"]) progress += record["type"] == "PROGRESS" ? 1 : 0;
    // Ten progress records went in and three are posted, at trace as well, where the collection
    // itself keeps them all.
    EXPECT_EQ(progress, 3);
    EXPECT_EQ(post.json["body"]["teclTransferId"], "t-1");
    EXPECT_EQ(post.json["body"]["apiKey"], "KEY-1");
    // The request carries the full address, while the logged one has the value of `sig` masked.
    EXPECT_TRUE(capture.hasLineEndingWith(
        "[PostTransferEventProcessor-DEBUG] Posting stats to https://stats.example/perf?sig=******"));
    EXPECT_TRUE(capture.hasLineContaining("sending telemetry data -  postTransferTime: "));
  }
  // The key is in the request text and in the posted body, but it must not show in any line
  // captured over the three rounds.
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("KEY-1"), std::string::npos) << line;
}

TEST_F(EventChainTest, StatisticsGoOnlyToAnHttpsEndpoint) {
  struct Case {
    std::string endpoint;
    std::string line;
  } cases[] = {
      {"", "[PostTransferEventProcessor-DEBUG] No stats posted - no endpoint was specified"},
      {"http://stats.example/perf",
       "[PostTransferEventProcessor-WARN] No stats posted - the endpoint is not https: http://stats.example/perf"},
      {"ftp://stats.example/perf", "No stats posted - the endpoint is not https: ftp://stats.example/perf"},
      {"stats.example", "No stats posted - the endpoint is not https: stats.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Drops the lines of the case before, so that each case has to produce its own.
    capture.clear();
    auto r = recorder("info", request(c.endpoint));
    r->record(postEvent());
    EXPECT_TRUE(capture.hasLineEndingWith(c.line));
    EXPECT_FALSE(services.folder.read("perf/t-1.txt").empty()) << "the local file does not depend on the post";
  }
  auto r = recorder("info", request("HTTPS://stats.example/perf"));
  r->record(postEvent());
  // One request over the whole test means that the four endpoints above sent none. An upper-case
  // scheme is accepted and the address is passed on unchanged. The size test comes first, so
  // element 0 is read only if it exists.
  EXPECT_TRUE(services.http.sent().size() == 1 && services.http.sent()[0].request.url == "HTTPS://stats.example/perf");
}

TEST_F(EventChainTest, AFailingFileNeverStopsThePostAndAFailingPostNeverThrows) {
  auto r = recorder("trace", request("https://stats.example/perf"));
  // Taken away after the chain is built, so that the failure comes while the post event is being
  // handled.
  ServiceContainer::unregister<AppPathConfigurator>();  // the file writer finds no application folder
  r->record(postEvent());
  EXPECT_TRUE(capture.hasLineContaining("[PostTransferEventProcessor-ERROR] Writing the local stats file failed: "));
  EXPECT_EQ(services.http.sent().size(), 1u);
  // With the HTTP client gone too, a second post event goes through the same chain. An exception
  // leaving record() would fail the test.
  ServiceContainer::unregister<IHttpClientAdapter>();
  r->record(postEvent());
  EXPECT_TRUE(capture.hasLineContaining("[PostTransferEventProcessor-ERROR] Posting stats failed: "));
}

TEST(TransferProgressThrottler, PassesTheWindowThenByPeriodAndTheFirstOfEachKindAlways) {
  int64_t now = 1000;
  // The lambda reads `now` by reference, so assigning to it moves the throttler's time. One
  // throttler goes through all the steps, and a result depends on what passed before, so their
  // order matters.
  TransferProgressThrottler throttler([&] { return now; });
  struct Step {
    int64_t time;
    uint64_t bytes;
    uint64_t total;
    uint64_t percent;
    bool pass;
  } steps[] = {
      {1000, 0, 100, 0, true},       // the first call opens the window [1000, 1003)
      {1001, 0, 100, 0, true},       // inside the window
      {1002, 0, 100, 0, true},       //
      {1003, 0, 100, 0, false},      // a period has not run since 1002
      {1003, 5, 100, 5, true},       // the first with bytes other than 0
      {1004, 6, 100, 6, false},      //
      {1006, 7, 100, 7, true},       // a period since 1003: passes, the next one reaching this rule is skipped
      {1010, 8, 100, 8, false},      // skipped, whatever its time
      {1010, 9, 100, 9, true},       //
      {1010, 100, 100, 100, true},   // the first final one
      {1010, 101, 100, 100, false},  // a second final one has no privilege (and is skipped)
      {1011, 101, 100, 100, false},  //
      {1014, 150, 100, 100, true},   // more bytes than the total: final, but not the first
  };
  // With the default period of 3, time 1004 is 1 after the pass at 1003 and is held back, while
  // 1006 is 3 after it and passes. Likewise 1011 is 1 after the passes at 1010, and 1014 is 4
  // after them.
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.time) + " " + std::to_string(s.bytes));
    now = s.time;
    EXPECT_EQ(throttler.shouldPass(*makeProgress(s.bytes, s.total, s.percent)), s.pass);
  }
}

TEST(TransferProgressThrottler, OneASecondPassesOneInThreeAndEveryFiveSecondsEveryOther) {
  for (int64_t spacing : {1, 5}) {
    int64_t now = 100;
    TransferProgressThrottler throttler([&] { return now; });
    // Opens the window at 100, so the loop starts at 103, just past it. The bytes stay 0, which
    // keeps the privileges of the first non-zero and the first final record out of the count.
    throttler.shouldPass(*makeProgress(0, 10));
    now += 3;  // past the window
    int passed = 0;
    for (int i = 0; i < 30; ++i, now += spacing) passed += throttler.shouldPass(*makeProgress(0, 10)) ? 1 : 0;
    // At a spacing of 1, 103 passes, 104 is skipped, 105 is too early and 106 passes: 10 of 30. At
    // a spacing of 5 the period has run each time, so only the skip holds back every second call:
    // 15 of 30.
    EXPECT_EQ(passed, spacing == 1 ? 10 : 15) << spacing;
  }
  LineCapture capture;
  logger::get_logger("TransferProgressThrottler")->set_level(logger::debug);
  TransferProgressThrottler throttler;
  // A refused value leaves the period as it was, so the default of 3 is still there after all
  // three; 60 is accepted and 61 is not.
  for (uint16_t rejected : {0, 61, 65535}) throttler.setPeriod(rejected);
  EXPECT_EQ(throttler.getPeriod(), 3);
  throttler.setPeriod(60);
  EXPECT_EQ(throttler.getPeriod(), 60);
  // The single line belongs to the accepted 60: the refused values write none, even with the
  // logger at debug.
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.hasLineEndingWith("transfer progress stats period set to: 60 seconds"));
}

}  // namespace
