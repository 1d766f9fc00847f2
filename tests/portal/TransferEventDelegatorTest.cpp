/*
 * Checks how event records reach the handler of their transfer through a table keyed by transfer
 * id, and how the handlers' base class then routes a record to a hook. The fixture registers a
 * recording notifier in the service container, so changes to the table can be counted as
 * announcements and completion commands can be published to the delegator. After publishing, the
 * tests call deliver() before they look at the table. The routing tests at the end need neither
 * fixture nor container: they hand records straight to a mapper that notes which hook ran.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/JsonConfig.h"
#include "modules/AppTransferEvent.h"
#include "modules/AppTransferProgressEvent.h"
#include "modules/base/ServiceContainer.h"
#include "portal/ApiTransferRequest.h"
#include "portal/TransferEventDelegator.h"
#include "tests/portal/FakeTransferEventHandler.h"
#include "tests/portal/RecordingNotifier.h"
#include "tests/support/LineCapture.h"

namespace {

using EventPtr = std::shared_ptr<AppTransferEventIdentifier>;

// Requests read no setting beyond these.
struct NoSettings : JsonConfig {
  NoSettings() : JsonConfig(fileops::FilePath()) {}
  std::uint16_t getUdpIpMtuSize() const override { return 0; }
  std::uint16_t getStatisticPeriodSecs() const override { return 3; }
};

// The delegator tests pass only an id, so their records all have code 1; what they check hangs on
// the id alone.
EventPtr statusRecord(const std::string& transferId, std::uint32_t code = 1) {
  auto record = std::make_shared<AppTransferEvent>(TransferId(transferId), AppTransferEvent::STATUS);
  record->setCode(code);
  return record;
}

// The id goes in as the value "transferid", the key by which a started delegator picks the handler
// to remove.
UserCommandMessage transferCompleted(const std::string& transferId) {
  UserCommandMessage command(TRANSFER_COMPLETED);
  command.setValue("transferid", transferId);
  return command;
}

// The container is given the address of notifier_, so the fixture stays its owner. delegator_ is
// constructed before the constructor body registers the notifier, so its own construction cannot
// find the notifier in the container.
class TransferEventDelegatorTest : public ::testing::Test {
 protected:
  TransferEventDelegatorTest() {
    // With trace on, a line about a dropped record would not be held back by its level, which
    // gives the check for an empty capture below its meaning.
    logger::get_logger("TransferEventDelegator")->set_level(logger::trace);
    ServiceContainer::registerInstance<IEventNotifier>(&notifier_);
  }
  // The destructor body runs before the members are destroyed, so the container forgets notifier_
  // while it still exists.
  ~TransferEventDelegatorTest() override { ServiceContainer::clear(); }

  // Name and request type belong together: findApiTransfer compares the originator and session of
  // the request, and passes over a handler that has this name but a plain TransferRequest.
  std::shared_ptr<FakeTransferEventHandler> apiHandler(const std::string& originator, const std::string& session) {
    return std::make_shared<FakeTransferEventHandler>(
        "ApiTransferEventHandler", std::make_shared<ApiTransferRequest>(originator, session, "{}", settings_));
  }

  NoSettings settings_;
  RecordingNotifier notifier_;
  // Declared last and so destroyed first, while the notifier it may have been started with is
  // still alive.
  TransferEventDelegator delegator_;
};

// The id must match in full. With a handler under "17", records for "99" and "170" are dropped,
// the second ruling out a match by prefix. The status and the progress record for "17" both
// arrive, and the first is the very object that was dispatched, since comparing shared pointers
// compares addresses.
TEST_F(TransferEventDelegatorTest, RecordsReachTheHandlerOfTheirTransferOnly) {
  const auto handler = std::make_shared<FakeTransferEventHandler>();
  delegator_.addHandler("17", handler);
  LineCapture capture;
  delegator_.dispatchEvent(statusRecord("99"));
  delegator_.dispatchEvent(statusRecord("170"));
  EXPECT_TRUE(handler->handled().empty());
  EXPECT_TRUE(capture.lines().empty());  // dropped without a line

  const EventPtr record = statusRecord("17");
  delegator_.dispatchEvent(record);
  delegator_.dispatchEvent(std::make_shared<AppTransferProgressEvent>(TransferId("17")));
  ASSERT_EQ(handler->handled().size(), 2u);
  EXPECT_EQ(handler->handled()[0], record);
}

// A second addHandler for a taken id is refused instead of replacing the first: h1 stays in the
// table, keeps getting the records, and only one announcement is counted.
TEST_F(TransferEventDelegatorTest, AnIdKeepsItsFirstHandlerAndIsAnnouncedOnce) {
  const auto h1 = std::make_shared<FakeTransferEventHandler>();
  const auto h2 = std::make_shared<FakeTransferEventHandler>();
  delegator_.addHandler("17", h1);
  delegator_.addHandler("17", h2);
  EXPECT_EQ(delegator_.getHandler("17"), h1);
  EXPECT_EQ(notifier_.count(ACTIVE_TRANSFER_ADDED), 1u);
  delegator_.dispatchEvent(statusRecord("17"));
  EXPECT_EQ(h1->handled().size(), 1u);
  EXPECT_TRUE(h2->handled().empty());
  // The refused handler is not kept anywhere.
  EXPECT_EQ(h2.use_count(), 1);
}

// Three removals give one announcement: the first comes before anything is registered and the
// third after the id is gone, and both pass silently.
TEST_F(TransferEventDelegatorTest, RemovalIsAnnouncedOnlyForAnIdThatWasThere) {
  delegator_.removeHandler("17");
  EXPECT_EQ(notifier_.count(ACTIVE_TRANSFER_REMOVED), 0u);
  delegator_.addHandler("17", std::make_shared<FakeTransferEventHandler>());
  delegator_.removeHandler("17");
  delegator_.removeHandler("17");
  EXPECT_EQ(notifier_.count(ACTIVE_TRANSFER_REMOVED), 1u);
  EXPECT_EQ(delegator_.getHandler("17"), nullptr);
}

// Completion commands act on the table between start() and stop(). The command for "17" takes out
// that handler and leaves "18". After stop() the same kind of command for "18" changes neither the
// table nor the count of removals.
TEST_F(TransferEventDelegatorTest, TransferCompletedRemovesTheHandlerWhileStarted) {
  delegator_.start();
  delegator_.addHandler("17", std::make_shared<FakeTransferEventHandler>());
  delegator_.addHandler("18", std::make_shared<FakeTransferEventHandler>());
  notifier_.publish(UserCommandMessage(TRANSFER_COMPLETED));  // no "transferid": removes nothing
  notifier_.publish(transferCompleted("17"));
  notifier_.deliver();
  EXPECT_EQ(delegator_.getHandler("17"), nullptr);
  EXPECT_NE(delegator_.getHandler("18"), nullptr);
  EXPECT_EQ(notifier_.count(ACTIVE_TRANSFER_REMOVED), 1u);

  delegator_.stop();
  notifier_.publish(transferCompleted("18"));
  notifier_.deliver();
  EXPECT_NE(delegator_.getHandler("18"), nullptr);
  EXPECT_EQ(notifier_.count(ACTIVE_TRANSFER_REMOVED), 1u);
}

// Ids are ordered as text, not as numbers. For "o1" and "s1" the candidates are "a10", "a9" and
// "b2", and "a10" wins because '1' sorts before '9'. The ids "0", "00" and "1" sort before all of
// these, so a search that stopped at a handler it cannot use would not get to the match.
TEST_F(TransferEventDelegatorTest, FindApiTransferGivesTheLowestMatchingId) {
  delegator_.addHandler("b2", apiHandler("o1", "s1"));
  delegator_.addHandler("a9", apiHandler("o1", "s1"));
  delegator_.addHandler("a10", apiHandler("o1", "s1"));  // before "a9" byte-wise
  delegator_.addHandler("a0", apiHandler("o2", "s1"));
  delegator_.addHandler("0", std::make_shared<FakeAutoDeliveryHandler>("ad-1"));
  // Whatever addHandler does with a null handler, the look-up must still get past this id without
  // using the pointer.
  delegator_.addHandler("00", nullptr);
  // An API handler whose request is not a page's request is passed over, with a debug line.
  delegator_.addHandler("1", std::make_shared<FakeTransferEventHandler>(
                                 "ApiTransferEventHandler", std::make_shared<TransferRequest>("{}", settings_)));
  LineCapture capture;
  EXPECT_EQ(delegator_.findApiTransfer("o1", "s1"), "a10");
  EXPECT_TRUE(capture.hasLineEndingWith("Transfer request ptr is empty. Cannot get jsID"));
  EXPECT_EQ(delegator_.findApiTransfer("o2", "s1"), "a0");
  // No match gives an empty string, and "O1" is not "o1": the comparison minds the case.
  EXPECT_EQ(delegator_.findApiTransfer("o1", "s2"), "");
  EXPECT_EQ(delegator_.findApiTransfer("O1", "s1"), "");
}

// Each look-up sees its own kind of handler. "ad-2" is the originator of an API transfer, so the
// subscription look-up does not find it while findApiTransfer does. An empty subscription matches
// nothing, although handler "2" holds an empty one.
TEST_F(TransferEventDelegatorTest, WatchedFolderTransfersAreFoundByTheirSubscription) {
  delegator_.addHandler("1", std::make_shared<FakeAutoDeliveryHandler>("ad-1"));
  delegator_.addHandler("2", std::make_shared<FakeAutoDeliveryHandler>(""));  // no subscription
  delegator_.addHandler("3", apiHandler("ad-2", "s"));
  EXPECT_TRUE(delegator_.findAutoDeliveryHandler("ad-1"));
  EXPECT_FALSE(delegator_.findAutoDeliveryHandler("ad-2"));
  EXPECT_FALSE(delegator_.findAutoDeliveryHandler(""));
  EXPECT_EQ(delegator_.findApiTransfer("ad-2", "s"), "3");
  // With only watched-folder handlers there is no page's transfer to find.
  delegator_.removeHandler("3");
  EXPECT_EQ(delegator_.findApiTransfer("ad-2", "s"), "");
}

// The action calls back into the delegator on the same thread, from inside dispatchEvent. A
// delegator that kept a plain mutex locked while the handler runs would hang here, so the handler
// has to be called outside the lock. The entry removed is that of the handler now running; the
// test's own pointer also keeps it alive.
TEST_F(TransferEventDelegatorTest, AHandlerMayRemoveItselfAndAddOthersWhileHandling) {
  const auto handler = std::make_shared<FakeTransferEventHandler>();
  handler->setAction([this](const EventPtr&) {
    delegator_.removeHandler("17");
    delegator_.addHandler("18", std::make_shared<FakeTransferEventHandler>());
    EXPECT_EQ(delegator_.findApiTransfer("o", "s"), "");
  });
  delegator_.addHandler("17", handler);
  delegator_.dispatchEvent(statusRecord("17"));
  EXPECT_EQ(delegator_.getHandler("17"), nullptr);
  EXPECT_NE(delegator_.getHandler("18"), nullptr);
}

// Registration, removal, delivery and both look-ups from several threads at once; run under
// ThreadSanitizer too. The announcements always pair up with the table's changes.
TEST_F(TransferEventDelegatorTest, ConcurrentUseKeepsTheTableAndTheAnnouncementsInStep) {
  constexpr int kRounds = 400;
  delegator_.start();
  // How many records find a handler depends on timing, so the number is counted but not compared
  // with anything.
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  // Each thread works on eight ids of its own, "0-0" to "0-7" and "1-0" to "1-7", so its adds meet
  // both ids that are still taken and ids that were just removed.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i % 8);
        auto handler = apiHandler("o" + std::to_string(t), "s");
        handler->setAction([&](const EventPtr&) { ++delivered; });
        delegator_.addHandler(id, handler);
        // Steps of 3 and 8 are out of phase, so the removals reach all eight ids within 24 rounds:
        // round 0 removes id 0, round 3 id 3, round 6 id 6, round 9 id 1.
        if (i % 3 == 0) delegator_.removeHandler(id);
      }
    });
  // Works against both threads above: records go to the ids of the first, completion commands to
  // the ids of the second, so entries also vanish by way of the notifier.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      delegator_.dispatchEvent(statusRecord("0-" + std::to_string(i % 8)));
      notifier_.publish(transferCompleted("1-" + std::to_string(i % 8)));
      notifier_.deliver();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)delegator_.findApiTransfer("o1", "s");
      (void)delegator_.findAutoDeliveryHandler("ad");
    }
  });
  for (std::thread& thread : threads) thread.join();
  // A last delivery before the count, so that whatever it still removes shows in both the table
  // and the announcements.
  notifier_.deliver();

  int registered = 0;
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 8; ++i) registered += delegator_.getHandler(std::to_string(t) + "-" + std::to_string(i)) ? 1 : 0;
  // A successful add and a real removal are announced once each, so the difference must equal the
  // handlers left among the sixteen ids. For example, 10 adds and 7 removals leave 3.
  EXPECT_EQ(static_cast<int>(notifier_.count(ACTIVE_TRANSFER_ADDED)) -
                static_cast<int>(notifier_.count(ACTIVE_TRANSFER_REMOVED)),
            registered);
  delegator_.stop();
}

// The routing of the handlers' base: by category, then status and event records by their code.
struct RoutedMapper : TransferEventMapper {
  // dispatchByCategory gives back a callable for the record's category, which is then run on this
  // mapper. The overrides below only note their names, so the steps in between are those of the
  // base class.
  void handleEvent(EventPtr event) override { dispatchByCategory(event)(this, event); }
  void onProgress(EventPtr) override { hooks.push_back("progress"); }
  void onError(EventPtr) override { hooks.push_back("error"); }
  void onMetadata(EventPtr) override { hooks.push_back("metadata"); }
  void onPreFile(RecordPtr) override { hooks.push_back("preFile"); }
  void onPreTransfer(RecordPtr) override { hooks.push_back("preTransfer"); }
  void onTransferFinished(RecordPtr) override { hooks.push_back("finished"); }
  void onTransferStarted(RecordPtr) override { hooks.push_back("started"); }
  std::vector<std::string> hooks;
};

// Each case has a new mapper, so the list holds just what its one record caused. Category 0 takes
// a progress record, which is given no code; the 0 in its row is a filler.
TEST(TransferEventMapper, RoutesByCategoryAndCode) {
  struct Case {
    std::int32_t category;
    std::uint32_t code;
    const char* hook;  // empty: none
  };
  std::vector<Case> cases = {{0, 0, "progress"}, {3, 7, "error"},       {4, 0, "metadata"}, {1, 1, "started"},
                             {2, 0, "preTransfer"}, {2, 2, "preFile"}, {2, 6, "finished"}, {2, 1, ""},
                             {2, 3, ""},            {2, 5, ""},        {2, 7, ""}};
  // Together with the row for code 1, this covers status codes 0 to 12, of which only 1 reaches a
  // hook.
  for (std::uint32_t state = 2; state <= 12; ++state) cases.push_back({1, state, ""});
  cases.push_back({1, 0, ""});
  for (const Case& c : cases) {
    RoutedMapper mapper;
    EventPtr record;
    if (c.category == 0) {
      record = std::make_shared<AppTransferProgressEvent>(TransferId("t"));
    } else {
      auto event = std::make_shared<AppTransferEvent>(TransferId("t"), c.category);
      event->setCode(c.code);
      record = event;
    }
    mapper.handleEvent(record);
    // The whole list is compared, so a record that reached two hooks would fail as well as one
    // that reached the wrong one.
    EXPECT_EQ(mapper.hooks, *c.hook ? std::vector<std::string>{c.hook} : std::vector<std::string>{})
        << c.category << "/" << c.code;
  }
}

TEST(TransferEventMapper, AnUnknownCategoryThrowsWithItsName) {
  RoutedMapper mapper;
  try {
    mapper.handleEvent(std::make_shared<AppTransferEvent>(TransferId("t"), 7));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot find the handler for event category: unknown_category");
  }
  // A status record that is not a transfer event reaches no code hook.
  mapper.handleEvent(std::make_shared<AppTransferEventIdentifier>(TransferId("t"), AppTransferEventIdentifier::STATUS));
  EXPECT_TRUE(mapper.hooks.empty());
}

}  // namespace
