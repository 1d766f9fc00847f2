// The user interface's door to the user commands, on the process's real event notifier: delivery on
// the notifier's thread, one answer per request, the lookup at each call, and a deleted facade that is
// never reached again.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/Latch.h"
#include "userlib/exports/EventNotifierWin.h"

namespace {

// What the facades of a test were called with, kept outside them so that it outlives a deleted one.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> requests;   // the command ids
  std::vector<std::string> responses;  // the statuses
  std::vector<std::thread::id> threads;

  std::size_t requestCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return requests.size();
  }
};

class RecordingFacade : public EventNotifierWin {
 public:
  explicit RecordingFacade(Calls& calls) : calls_(calls) {}
  ~RecordingFacade() override { closeDeliveries(); }

  void handleUserCommandRequest(const UserCommandMessage& message) override {
    std::lock_guard<std::mutex> lock(calls_.mutex);
    calls_.requests.push_back(message.getId());
    calls_.threads.push_back(std::this_thread::get_id());
  }
  void handleUserCommandResponse(const UserCommandMessage& message) override {
    std::lock_guard<std::mutex> lock(calls_.mutex);
    calls_.responses.push_back(message.getStatus());
  }

 private:
  Calls& calls_;
};

// Waits until every delivery published before it on `notifier` has run: a marker command of its own
// type reaches a subscriber after them (one delivery thread, publish order).
void drain(IEventNotifier& notifier) {
  Latch done;
  const SubscriptionId marker = notifier.subscribe(UNDEFINED, [&](UserCommandMessage&) { done.open(); });
  notifier.publish(UserCommandMessage(UNDEFINED));
  done.wait();
  notifier.unsubscribe(marker);
}

class EventNotifierWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    notifier = std::make_unique<EventNotifier>();
    ServiceContainer::registerInstance<IEventNotifier>(notifier.get());
  }
  void TearDown() override { ServiceContainer::unregister<IEventNotifier>(); }

  UserCommandMessage command(const std::string& id, UserCommandType type = FILE_SELECTION_RESULT) {
    UserCommandMessage message(type);
    message.setId(id);
    return message;
  }

  std::unique_ptr<EventNotifier> notifier;
  Calls calls;
};

}  // namespace

TEST_F(EventNotifierWinTest, SubscribedCommandsReachTheFacadeOnTheNotifiersThread) {
  RecordingFacade facade(calls);
  facade.subscribe(FILE_SELECTION_RESULT);
  std::thread::id deliveryThread;
  notifier->subscribe(FILE_SELECTION_RESULT, [&](UserCommandMessage&) { deliveryThread = std::this_thread::get_id(); });
  facade.publish(command("a"));
  facade.publish(command("other", FOLDER_SELECTION_RESULT));  // not subscribed
  facade.publish(command("b"));
  drain(*notifier);
  EXPECT_EQ(calls.requests, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(calls.threads.size(), 2u);
  EXPECT_EQ(calls.threads[0], deliveryThread);
  EXPECT_NE(calls.threads[0], std::this_thread::get_id());
}

TEST_F(EventNotifierWinTest, ARequestGetsOneAnswer) {
  RecordingFacade facade(calls);
  facade.sendRequest(command("req-1"));
  UserCommandMessage answer = command("req-1");
  answer.setStatus("done");
  notifier->sendResponse(answer);  // as a module answers: on its own thread, synchronously
  answer.setStatus("again");
  facade.sendResponse(answer);
  notifier->sendResponse(command("unknown"));
  EXPECT_EQ(calls.responses, (std::vector<std::string>{"done"}));
}

TEST_F(EventNotifierWinTest, EveryOperationLooksTheNotifierUp) {
  EventNotifierWin facade;
  ServiceContainer::unregister<IEventNotifier>();
  const std::vector<std::function<void()>> operations = {
      [&] { facade.subscribe(FILE_SELECTION_RESULT); }, [&] { facade.publish(command("x")); },
      [&] { facade.sendRequest(command("x")); }, [&] { facade.sendResponse(command("x")); }};
  for (const auto& operation : operations)
    EXPECT_EQ(errorOf<std::out_of_range>(operation), "invalid map<K, T> key");
  EventNotifier second;
  ServiceContainer::registerInstance<IEventNotifier>(&second);
  facade.publish(command("y"));  // found anew, never cached
  ServiceContainer::unregister<IEventNotifier>();
}

TEST_F(EventNotifierWinTest, ADeletedFacadeIsNeverCalled) {
  auto facade = std::make_unique<RecordingFacade>(calls);
  facade->subscribe(FILE_SELECTION_RESULT);
  facade->sendRequest(command("pending"));  // published too: the facade's subscription gets it
  // A command already queued behind a blocked delivery when the facade goes.
  Latch blocked, release;
  const SubscriptionId blocker = notifier->subscribe(FOLDER_SELECTION_RESULT, [&](UserCommandMessage&) {
    blocked.open();
    release.wait();
  });
  notifier->publish(command("blocker", FOLDER_SELECTION_RESULT));
  blocked.wait();
  notifier->publish(command("queued"));
  facade.reset();
  release.open();
  notifier->publish(command("later"));
  notifier->sendResponse(command("pending"));
  drain(*notifier);
  notifier->unsubscribe(blocker);
  EXPECT_EQ(calls.requests, (std::vector<std::string>{"pending"}));
  EXPECT_TRUE(calls.responses.empty());
}

TEST_F(EventNotifierWinTest, TheDestructorEndsOnlyItsOwnSubscriptions) {
  // Subscribed on a notifier that has gone since: a new notifier's subscriptions with the same ids are
  // not the facade's to end.
  auto facade = std::make_unique<RecordingFacade>(calls);
  facade->subscribe(FILE_SELECTION_RESULT);
  ServiceContainer::unregister<IEventNotifier>();
  notifier.reset();
  notifier = std::make_unique<EventNotifier>();
  ServiceContainer::registerInstance<IEventNotifier>(notifier.get());
  int reached = 0;
  const SubscriptionId other = notifier->subscribe(FILE_SELECTION_RESULT, [&](UserCommandMessage&) { ++reached; });
  EXPECT_EQ(other.id, 0);
  facade.reset();
  notifier->publish(command("after"));
  drain(*notifier);
  EXPECT_EQ(reached, 1);
  EXPECT_TRUE(calls.requests.empty());

  // On the same notifier its subscription ends: a second facade's keeps working.
  RecordingFacade kept(calls);
  kept.subscribe(FILE_SELECTION_RESULT);
  {
    RecordingFacade gone(calls);
    gone.subscribe(FILE_SELECTION_RESULT);
  }
  notifier->publish(command("one"));
  drain(*notifier);
  EXPECT_EQ(calls.requests, (std::vector<std::string>{"one"}));
}
