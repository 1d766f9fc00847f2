/*
 * Runs an AutoDeliveryDownload against scripted services to check the behaviour it takes from
 * AutoDeliveryTransferGenerator: ids, log prefix, portal transfer id, event handler, watch and end
 * of cycle. A test first scripts how the channel answers the create and start commands, then calls
 * start() and triggers an end: a completion, a stall, a lost link or a failed start. No real
 * waiting for timers is involved: the scheduler fake records each delay in seconds, and tests run
 * tasks by hand with runNext(). Results are read from the recorded tasks, the commands sent, the
 * delegator's handlers and the captured log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "autodelivery/AutoDeliveryTransferEventHandler.h"
#include "modules/AppTransferEvent.h"
#include "tests/autodelivery/DriverFixture.h"
#include "tests/support/LineCapture.h"

namespace {

using drivers::Config;
using Answer = ScriptedCmdChannel::Answer;
using Download = drivers::Testable<AutoDeliveryDownload>;

// The messages of one logger, without their prefix of time, thread and name.
std::vector<std::string> messagesOf(const LineCapture& capture, const std::string& loggerName) {
  std::vector<std::string> found;
  // The trailing hyphen ends the name, so a logger whose name merely starts with loggerName does
  // not match. A line containing "[AutoDeliveryDownload-ERROR] text" yields "text": the search for
  // "] " starts at the tag, which passes over brackets earlier in the line, and the 2 skips the
  // bracket and the space.
  const std::string tag = "[" + loggerName + "-";
  for (const auto& line : capture.lines()) {
    const auto at = line.find(tag);
    if (at != std::string::npos) found.push_back(line.substr(line.find("] ", at) + 2));
  }
  return found;
}

class AutoDeliveryTransferGeneratorTest : public ::testing::Test, protected drivers::Fixture {
 protected:
  // Trace level lets the lowest-level lines of both loggers reach a LineCapture; the prefix test
  // counts lines and needs them.
  AutoDeliveryTransferGeneratorTest() {
    for (const char* name : {"AutoDeliveryTransferGenerator", "AutoDeliveryDownload"})
      logger::get_logger(name)->set_level(logger::trace);
  }

  // Builds a driver with fresh scripted calls and stores those in configCall and idCall, so after
  // a second call the fields belong to the newest driver only. Any transferIdCall already in the
  // options is replaced; other options, such as the clock, are kept.
  std::shared_ptr<Download> download(AutoDeliveryTransferGenerator::Options options = {}) {
    auto sub = subscription("DOWNLOAD", temp.path());
    configCall = std::make_shared<drivers::ScriptedDownloadConfig>(sub);
    idCall = std::make_shared<drivers::ScriptedTransferIdCall>(sub);
    options.transferIdCall = idCall;
    return std::make_shared<Download>(sub, configCall, options);
  }
  std::shared_ptr<AppTransferEvent> event(const std::string& transferId) {
    return std::make_shared<AppTransferEvent>(TransferId(transferId), AppTransferEventIdentifier::STATUS);
  }

  std::shared_ptr<drivers::ScriptedDownloadConfig> configCall;
  std::shared_ptr<drivers::ScriptedTransferIdCall> idCall;
};

TEST_F(AutoDeliveryTransferGeneratorTest, IdsAreVersionFourAndEveryLineCarriesThePrefix) {
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a random UUID.
  const std::regex version4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int n = 0; n < 20; ++n) {
    const auto driver = download();
    EXPECT_TRUE(std::regex_match(driver->getId(), version4)) << driver->getId();
    // An id starting "3fa85f64-" gives the prefix "ID-3fa85f: ".
    EXPECT_EQ(driver->getLogPrefix(), "ID-" + driver->getId().substr(0, 6) + ": ");
    ids.insert(driver->getId());
  }
  EXPECT_EQ(ids.size(), 20u);

  // One whole cycle: every line of the generator and the driver begins with the prefix.
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  // Capture begins after the twenty drivers above, whose lines would carry other prefixes.
  LineCapture capture;
  const auto driver = download();
  driver->start();
  complete(driver->getId(), "T1");
  driver->shutdownLater();
  driver->shutdownImmediately();
  std::size_t lines = 0;
  for (const char* name : {"AutoDeliveryTransferGenerator", "AutoDeliveryDownload"})
    for (const auto& message : messagesOf(capture, name)) {
      // rfind with position 0 can match only at the start, so this is a starts-with test.
      EXPECT_EQ(message.rfind(driver->getLogPrefix(), 0), 0u) << message;
      ++lines;
    }
  // Without a minimum, the loop above would also pass if nothing had been logged.
  EXPECT_GE(lines, 8u);
}

TEST_F(AutoDeliveryTransferGeneratorTest, PortalTransferIdOfARequest) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<AutoDeliveryTransferRequest>()> request;
    std::deque<std::string> portalIds;
    int calls;
    const char* line;                   // "" for none
    std::optional<std::string> plId;   // none: no "plId" member
  };
  // The lambdas read configCall when they run, not when the table is built. It is still null here,
  // so request() may be called only after download() has set it.
  const Case cases[] = {
      {"no request", [] { return nullptr; }, {}, 0, "Cannot get Parcelon transfer ID. TransferRequest is nullptr",
       std::nullopt},
      {"deferred", [&] { return configCall->parseResponse(drivers::kDeferredReply); }, {}, 0,
       "Not getting Parcelon transfer ID. TransferRequest is deferred", std::nullopt},
      {"an id", [&] { return configCall->parseResponse(drivers::kConfigReply); }, {"PL-9"}, 1, "", "PL-9"},
      {"an empty id", [&] { return configCall->parseResponse(drivers::kConfigReply); }, {""}, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto driver = download();
    idCall->ids = c.portalIds;
    const auto request = c.request();
    LineCapture capture;
    driver->requestTransferId(request);
    EXPECT_EQ(idCall->calls, c.calls);
    if (*c.line) {
      EXPECT_TRUE(capture.hasLineEndingWith(driver->getLogPrefix() + c.line));
    }
    if (!request) continue;
    // An empty portal id is still stored, as a "plId" member holding "", while a deferred request
    // gets no member. Membership is tested before the member is read, because operator[] on a
    // non-const Json::Value adds a missing key.
    EXPECT_EQ(request->getRoot().isMember("plId"), c.plId.has_value());
    if (c.plId) {
      EXPECT_EQ(request->getRoot()["plId"].asString(), *c.plId);
      EXPECT_EQ(request->getPlId(), *c.plId);
    }
  }
}

TEST_F(AutoDeliveryTransferGeneratorTest, EachTransferGetsAWatchedFolderHandlerOfItsRequest) {
  auto sub = subscription("DOWNLOAD", temp.path());
  const auto driver = std::make_shared<AutoDeliveryDownload>(sub);
  const auto request = drivers::ScriptedDownloadConfig(sub).parseResponse(drivers::kConfigReply);
  request->setPlId("PL-1");
  const auto made = std::dynamic_pointer_cast<AutoDeliveryTransferEventHandler>(driver->makeEventHandler(request));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getRequest(), request);
  EXPECT_EQ(made->getUserSubscription(), sub);

  // The delegator holds it watched, under its own name and subscription.
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  // Holding the start answer keeps the transfer under way while the delegator is queried; an error
  // answer would remove the handler, as AFailedStartEndsTheWatch shows.
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Hold);
  driver->generateTransfer(request, nullptr);
  EXPECT_TRUE(delegator.findAutoDeliveryHandler("ad-1"));
  driver->shutdownImmediately();
}

TEST_F(AutoDeliveryTransferGeneratorTest, CompletionsOfOtherDriversChangeNothing) {
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  const auto driver = download();
  driver->start();
  // Baseline taken after start(), so the watch's check is already counted and any further task
  // must come from a completion.
  const std::size_t scheduled = tasks.tasks().size();
  LineCapture capture;
  UserCommandMessage withoutRequester(TRANSFER_COMPLETED);
  withoutRequester.setValue("transferid", "T1");
  notifier.publish(withoutRequester);
  notifier.deliver();
  complete("", "T1");
  complete("another-driver", "T1");
  EXPECT_TRUE(messagesOf(capture, "AutoDeliveryDownload").empty());
  EXPECT_EQ(tasks.tasks().size(), scheduled);
  // Its own completion still reaches it: it was not unsubscribed.
  complete(driver->getId(), "T1");
  // The one additional task is the next poll, which follows the end of the driver's own cycle.
  EXPECT_EQ(tasks.tasks().size(), scheduled + 1);
}

TEST_F(AutoDeliveryTransferGeneratorTest, ShutdownMarkAndItsAnalyticsEvent) {
  const auto driver = download();
  // An immediate shutdown leaves the driver active; shutdownLater() clears the mark and start()
  // sets it again.
  driver->shutdownImmediately();
  EXPECT_TRUE(driver->isActive());
  driver->shutdownLater();
  driver->shutdownLater();
  EXPECT_FALSE(driver->isActive());
  driver->start();  // the create stays unanswered
  EXPECT_TRUE(driver->isActive());
  ASSERT_TRUE(sink.waitForEvents(1));
  driver->getAnalyticsReporter()->cancelAll();  // sends what is still queued
  const auto events = sink.events();
  // Two shutdownLater() calls give one event: only the change from active to inactive is reported.
  // The flush above matters, since a duplicate still in the queue would otherwise go unseen.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ec"].asString(), "Tessarin App");
  EXPECT_EQ(events[0]["ea"].asString(), "auto-delivery-disabled");
  EXPECT_EQ(events[0]["el"].asString(), "Auto delivery download");
}

TEST_F(AutoDeliveryTransferGeneratorTest, ATransferWithoutEventsForTheStallTimeEndsItsCycle) {
  std::atomic<std::int64_t> minutes{0};
  AutoDeliveryTransferGenerator::Options options;
  const auto origin = std::chrono::steady_clock::now();
  // The clock reads minutes by reference, so assigning to it moves the driver's time without
  // waiting.
  options.clock = [&] { return origin + std::chrono::minutes(minutes.load()); };
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::CANCEL_TRANSFER, Answer::Ok);
  const auto driver = download(options);
  driver->start();
  EXPECT_TRUE(delegator.findAutoDeliveryHandler("ad-1"));
  EXPECT_EQ(tasks.delays(), std::vector<std::uint32_t>{3600});  // the watch; no poll while it runs

  // An event 59 minutes in: the check at 60 minutes waits for the rest of the hour from then.
  minutes = 59;
  delegator.dispatchEvent(event("T1"));
  minutes = 60;
  ASSERT_TRUE(tasks.runNext());
  // At minute 60 the last event is 1 minute old, so the check is set again for the remaining 59
  // minutes, 59 * 60 = 3540 seconds.
  EXPECT_EQ(tasks.delays(), (std::vector<std::uint32_t>{3600, 3540}));
  EXPECT_TRUE(sent(CommandNames::CANCEL_TRANSFER).empty());

  LineCapture capture;
  // 119 - 59 = 60 minutes without an event reaches the limit exactly, and that already counts as a
  // stall.
  minutes = 119;
  ASSERT_TRUE(tasks.runNext());
  EXPECT_TRUE(capture.hasLineContaining("No event of transfer T1 for 3600 seconds"));
  ASSERT_EQ(sent(CommandNames::CANCEL_TRANSFER).size(), 1u);
  EXPECT_EQ(sent(CommandNames::CANCEL_TRANSFER)[0]->getPayload(), "{\"transferId\":\"T1\"}\n");
  EXPECT_FALSE(delegator.findAutoDeliveryHandler("ad-1"));
  EXPECT_EQ(tasks.delays(), (std::vector<std::uint32_t>{3600, 3540, 300}));  // the next poll

  // The transfer's late completion ends nothing more.
  complete(driver->getId(), "T1");
  // Only the poll set by the stall is pending; a completion that ended the cycle twice would have
  // added a second one.
  EXPECT_EQ(tasks.pendingCount(), 1u);
}

TEST_F(AutoDeliveryTransferGeneratorTest, TheEndOfTheLinkEndsTheCycleOfAWatchedTransfer) {
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  const auto driver = download();
  driver->onLinkEnded();  // nothing watched: nothing happens
  EXPECT_TRUE(tasks.tasks().empty());
  driver->start();
  LineCapture capture;
  driver->onLinkEnded();
  EXPECT_TRUE(capture.hasLineContaining("The link to TessarinClient ended. Ending the cycle of transfer T1"));
  EXPECT_FALSE(delegator.findAutoDeliveryHandler("ad-1"));
  // Unlike a stall, a lost link sends no cancel command, as the client that would receive it is no
  // longer connected.
  EXPECT_TRUE(sent(CommandNames::CANCEL_TRANSFER).empty());
  EXPECT_EQ(tasks.cancelledCount(), 1u);                        // the watch's check
  EXPECT_EQ(tasks.delays(), (std::vector<std::uint32_t>{3600, 300}));  // then the next poll
}

TEST_F(AutoDeliveryTransferGeneratorTest, AFailedStartEndsTheWatch) {
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Error);
  const auto driver = download();
  driver->start();
  // The watch is set before the start command's answer is known, so a refused start has a check to
  // cancel as well as a poll to schedule.
  EXPECT_EQ(tasks.cancelledCount(), 1u);  // the watch's check
  EXPECT_EQ(tasks.pendingCount(), 1u);    // the next poll
  EXPECT_FALSE(delegator.findAutoDeliveryHandler("ad-1"));
}

TEST_F(AutoDeliveryTransferGeneratorTest, TransferCompletedIsSubscribedOnce) {
  channel.setDefault(CommandNames::CREATE_TRANSFER, Answer::Ok);
  channel.setDefault(CommandNames::START_TRANSFER, Answer::Ok);
  const auto driver = download();
  driver->subscribeTransferCompleted();
  driver->start();  // subscribes again
  LineCapture capture;
  complete(driver->getId(), "T1");
  // With two subscriptions a single completion would be handled twice and log this line twice.
  EXPECT_EQ(capture.countLinesContaining("handle transfer complete"), 1u);
}

}  // namespace
