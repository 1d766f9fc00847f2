// The transfer bus and the system bus over their per-type subscriber lists: delivery order, ids per
// type, double subscription, removal with deliveries queued, publishing on stopped buses, and the
// lines of a failing delivery.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/AsyncTaskPool.h"
#include "modules/EventSubscriberList.h"
#include "modules/SystemEventBus.h"
#include "modules/TransferTMPIEventBus.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

namespace {

// What the handlers saw, in delivery order.
class Journal {
 public:
  // Handlers add entries from the pool's thread while a test may be polling entries(), so both
  // take the lock.
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy made under the lock, so the caller can compare it while deliveries go on.
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Writes one journal entry per delivery, as "A:e1" for recorder A and status e1. The buses are
// given its plain address and the recorders live on a case's stack, so each must be removed before
// it goes out of scope.
class TransferRecorder : public IAppTransferEventHandler {
 public:
  TransferRecorder(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  void handleTransferEvent(std::shared_ptr<AppTransferEvent> event) override {
    // The hook runs before the entry is written: an event whose hook throws leaves no entry, and
    // one whose hook blocks is recorded only after its release.
    if (onEvent) onEvent(*event);
    journal_.add(name_ + ":" + event->getStatus());
  }
  void handleTransferProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) override {
    journal_.add(name_ + ":progress:" + event->getTransferId().toString());
  }
  std::function<void(const AppTransferEvent&)> onEvent;

 private:
  std::string name_;
  Journal& journal_;
};

class CommandRecorder : public ISystemEventHandler {
 public:
  explicit CommandRecorder(Journal& journal) : journal_(journal) {}
  void handleSystemEvent(SystemCommand command) override {
    // at() raises for a missing name, so a subscriber that received names already cleared by
    // another would leave no entry.
    journal_.add("command:" + command.names.at(command.type));
    command.names.clear();  // a copy of its own: the other subscribers keep their names
  }

 private:
  Journal& journal_;
};

// Every event has the same transfer id; the status alone tells them apart in the journal.
std::shared_ptr<AppTransferEvent> event(const std::string& status) {
  auto e = std::make_shared<AppTransferEvent>(TransferId("t-1"), 1);
  e->setStatus(status);
  return e;
}

// Both buses initialized, as the client's controller does; stop() drains every queued delivery.
struct Buses {
  Buses() {
    transfer.initialize();
    system.initialize();
  }
  // Most cases have stopped the buses already, so stop() has to tolerate a second call.
  ~Buses() { stop(); }
  void stop() {
    // The buses share one task pool, so stopping this one already stops the pool for the other.
    transfer.stop();
    system.stop();
  }
  TransferTMPIEventBus transfer;
  SystemEventBus system;
};

// One scenario run on fresh buses and a fresh journal. The subscriber lists behind the buses are
// process-wide and outlive them, so a case has to remove what it registered or later cases would
// deliver to destroyed recorders.
struct Case {
  const char* name;
  std::function<void(Buses&, Journal&)> run;
};

const Case kCases[] = {
    {"subscribers in subscription order, events in publish order",
     [](Buses& buses, Journal& journal) {
       TransferRecorder a("A", journal), b("B", journal);
       buses.transfer.registerTransferEventHandler(&a);
       buses.transfer.registerTransferEventHandler(&b);
       buses.transfer.publishTransferEvent(event("e1"));
       buses.transfer.publishTransferEvent(event("e2"));
       // Draining the queue first makes the journal complete, so it can be compared without
       // polling.
       buses.stop();
       EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A:e1", "B:e1", "A:e2", "B:e2"}));
       buses.transfer.removeTransferEventHandler(&a);
       buses.transfer.removeTransferEventHandler(&b);
     }},
    {"ids count per event type and removal resets the stored id",
     [](Buses& buses, Journal& journal) {
       TransferRecorder a("A", journal), b("B", journal), c("C", journal);
       buses.transfer.registerProgressEventHandler(&a);
       // Ids are compared relative to each other, since the counters live in the process-wide
       // lists and carry on from earlier cases.
       const EventHandlerId firstProgress = a.getProgressHandlerId();
       buses.transfer.registerTransferEventHandler(&b);
       buses.transfer.registerTransferEventHandler(&c);
       EXPECT_EQ(c.getEventHandlerId(), b.getEventHandlerId() + 1);
       buses.transfer.registerProgressEventHandler(&b);
       EXPECT_EQ(b.getProgressHandlerId(), firstProgress + 1);  // the transfer subscriptions did not count
       EXPECT_EQ(a.getEventHandlerId(), 0u);
       buses.transfer.publishProgressEvent(std::make_shared<AppTransferProgressEvent>(TransferId("t-9")));
       buses.stop();
       EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A:progress:t-9", "B:progress:t-9"}));
       // Removal works on a stopped bus as well. It also sets the handler's stored id back to 0,
       // the value that stands for not subscribed.
       buses.transfer.removeProgressEventHandler(&a);
       buses.transfer.removeProgressEventHandler(&b);
       buses.transfer.removeTransferEventHandler(&b);
       buses.transfer.removeTransferEventHandler(&c);
       EXPECT_EQ(b.getProgressHandlerId(), 0u);
       EXPECT_EQ(c.getEventHandlerId(), 0u);
     }},
    {"a handler registered twice gets each event twice; only the newer subscription is removable",
     [](Buses& buses, Journal& journal) {
       TransferRecorder a("A", journal);
       buses.transfer.registerTransferEventHandler(&a);
       // The second registration overwrites the id stored in the handler, so the first one is kept
       // here for the cleanup at the end.
       const EventHandlerId first = a.getEventHandlerId();
       buses.transfer.registerTransferEventHandler(&a);
       buses.transfer.publishTransferEvent(event("e1"));
       // Both deliveries of e1 must be over before the removal, because removing a subscription
       // also discards what is still queued for it.
       ASSERT_TRUE(pollUntil([&] { return journal.entries().size() == 2; }));
       buses.transfer.removeTransferEventHandler(&a);
       buses.transfer.publishTransferEvent(event("e2"));
       buses.stop();
       EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A:e1", "A:e1", "A:e2"}));
       // The handler no longer knows this id, so the older subscription can only be ended on the
       // list itself. Left there, it would point to a destroyed recorder.
       EventSubscriberList<std::shared_ptr<AppTransferEvent>>::instance().unsubscribe(first);
     }},
    {"a removed handler gets none of the deliveries still queued for it",
     [](Buses& buses, Journal& journal) {
       Latch blocked, release;
       TransferRecorder blocker("blocker", journal), a("A", journal);
       // Only "hold" blocks the worker; the later events pass straight through and are recorded
       // for the blocker. One latch tells the test that the worker is inside the handler, the
       // other lets it go on.
       blocker.onEvent = [&](const AppTransferEvent& e) {
         if (e.getStatus() != "hold") return;
         blocked.open();
         release.wait();
       };
       buses.transfer.registerTransferEventHandler(&blocker);
       buses.transfer.publishTransferEvent(event("hold"));
       blocked.wait();  // the worker is busy: what follows stays queued
       buses.transfer.registerTransferEventHandler(&a);
       buses.transfer.publishTransferEvent(event("queued"));
       {
         // A subscriber destroyed while deliveries for it are queued removes itself first.
         TransferRecorder gone("gone", journal);
         buses.transfer.registerTransferEventHandler(&gone);
         buses.transfer.publishTransferEvent(event("late"));
         buses.transfer.removeTransferEventHandler(&gone);
       }
       // The worker is still held inside the blocker here, so removal must not wait for it, or the
       // test would hang. Releasing first would let A receive "queued" and "late" before it is
       // removed.
       buses.transfer.removeTransferEventHandler(&a);
       release.open();
       buses.stop();
       EXPECT_EQ(journal.entries(), (std::vector<std::string>{"blocker:hold", "blocker:queued", "blocker:late"}));
       buses.transfer.removeTransferEventHandler(&blocker);
     }},
    {"a stopped bus drops publishes, also while the pool runs again",
     [](Buses& buses, Journal& journal) {
       TransferRecorder a("A", journal);
       buses.transfer.registerTransferEventHandler(&a);
       buses.stop();
       // A bus that was stopped itself drops the event silently, unlike a running bus whose pool
       // is gone, which raises in the next case.
       EXPECT_NO_THROW(buses.transfer.publishTransferEvent(event("dropped")));
       TransferTMPIEventBus fresh;
       fresh.initialize();  // the pool runs again
       EXPECT_NO_THROW(buses.transfer.publishTransferEvent(event("dropped")));
       // A was registered through the old bus yet gets this event, because both buses use the same
       // list. Only the stopped state belongs to the single bus, which is why the old one still
       // drops events while the pool runs.
       fresh.publishTransferEvent(event("kept"));
       fresh.stop();
       EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A:kept"}));
       buses.transfer.removeTransferEventHandler(&a);
     }},
    {"a running bus raises once the other bus has stopped the shared pool",
     [](Buses& buses, Journal& journal) {
       CommandRecorder c(journal);
       buses.system.registerSystemCommandHandler(&c);
       // Stops the shared pool while the system bus still counts as running, so its publish gets
       // as far as the pool and fails there.
       buses.transfer.stop();
       try {
         buses.system.publishSystemCommand(SystemCommand(SystemCommand::Shutdown));
         ADD_FAILURE() << "no exception";
       } catch (const std::logic_error& e) {
         EXPECT_STREQ(e.what(), "TMPI task pool is not running");
       }
       EXPECT_TRUE(journal.entries().empty());
       buses.system.removeSystemCommandHandler(&c);
     }},
    {"each system command subscriber gets its own copy",
     [](Buses& buses, Journal& journal) {
       CommandRecorder c1(journal), c2(journal);
       buses.system.registerSystemCommandHandler(&c1);
       buses.system.registerSystemCommandHandler(&c2);
       // Each recorder clears the names after writing its entry, so the second "command:Restart"
       // appears only if the second copy is untouched by the first.
       buses.system.publishSystemCommand(SystemCommand(SystemCommand::Restart));
       buses.stop();
       EXPECT_EQ(journal.entries(), (std::vector<std::string>{"command:Restart", "command:Restart"}));
       buses.system.removeSystemCommandHandler(&c1);
       buses.system.removeSystemCommandHandler(&c2);
     }},
    {"a delivery that throws is logged and the next one still runs",
     [](Buses& buses, Journal& journal) {
       LineCapture lines;
       TransferRecorder a("A", journal);
       // The throw comes before the entry is written, so "bad" shows up only in the log. "good"
       // arriving afterwards shows that the exception did not end the worker.
       a.onEvent = [](const AppTransferEvent& e) {
         if (e.getStatus() == "bad") throw std::runtime_error("handler failed");
       };
       buses.transfer.registerTransferEventHandler(&a);
       buses.transfer.publishTransferEvent(event("bad"));
       buses.transfer.publishTransferEvent(event("good"));
       buses.stop();
       EXPECT_EQ(journal.entries(), (std::vector<std::string>{"A:good"}));
       EXPECT_TRUE(lines.hasLineEndingWith("[BaseTMPIEventBus-ERROR] TMPI exception: handler failed"));
       buses.transfer.removeTransferEventHandler(&a);
     }},
};

TEST(EventBus, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared before the buses and so destroyed after them: deliveries drained by the buses'
    // destructor still find a live journal.
    Journal journal;
    Buses buses;
    c.run(buses, journal);
  }
}

TEST(EventBus, ModuleNames) {
  TransferTMPIEventBus transfer;
  SystemEventBus system;
  EXPECT_EQ(transfer.getModuleName(), "TransferTMPIEventBus");
  EXPECT_EQ(system.getModuleName(), "SystemEventBus");
  // The qualified call bypasses the override and reads the base class's own name.
  EXPECT_EQ(static_cast<BaseTMPIEventBus&>(system).BaseTMPIEventBus::getModuleName(), "TMPIEventBusBase");
}

// A type local to this file gives the list template an instance that no bus uses, so its ids start
// at 1.
struct OwnType {};

TEST(EventSubscriberList, PublishWithoutPoolRaisesAndExhaustedIdsRefuse) {
  auto& list = EventSubscriberList<OwnType>::instance();
  // The publish below raises only while the pool is stopped, so a pool left running by another
  // test has to end this one here.
  ASSERT_FALSE(AsyncTaskPool::instance().isRunning());
  int calls = 0;
  const EventHandlerId id = list.subscribe([&](const OwnType&) { ++calls; });
  EXPECT_EQ(id, 1u);
  // The list is the process's own: the next id goes back to what the test found, so that a repeated
  // or later test sees a list as fresh as this one did.
  struct RestoreNextId {
    EventSubscriberList<OwnType>& list;
    EventHandlerId next;
    // Runs when the test's scope ends, after the unsubscribe calls at the bottom, so going back to
    // id 1 cannot collide with a live subscription.
    ~RestoreNextId() { list.setNextIdForTest(next); }
  } restore{list, id};
  try {
    list.publish(OwnType{});
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "TMPI task pool is not running");
  }
  // Moves the counter to the edge: max() - 1 is still handed out, and the next subscribe, which
  // would get max(), is refused.
  list.setNextIdForTest(std::numeric_limits<EventHandlerId>::max() - 1);
  const EventHandlerId last = list.subscribe([](const OwnType&) {});
  EXPECT_EQ(last, std::numeric_limits<EventHandlerId>::max() - 1);
  try {
    list.subscribe([](const OwnType&) {});
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "too many subscribers");
  }
  // The first handler refers to the local counter, so it must leave the process-wide list before
  // the test returns.
  list.unsubscribe(id);
  list.unsubscribe(last);
  list.unsubscribe(12345);  // unknown: nothing changes
  // The publish that raised must not have delivered anything either.
  EXPECT_EQ(calls, 0);
}

}  // namespace
