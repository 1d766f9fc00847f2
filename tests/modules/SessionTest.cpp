// The client's link session: sends through a gone connection, a copy of every transfer event for each
// session, no delivery after destruction (also one already queued), subscriptions and their ids.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "modules/Session.h"
#include "modules/TransferTMPIEventBus.h"
#include "modules/base/ServiceContainer.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"

namespace {

// A connection that keeps what is sent on it.
class RecordingConnection : public IClientConnection {
 public:
  // Deliveries arrive on the bus's worker while the test reads, hence the lock in the writers and
  // the copies returned by the readers.
  bool send(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
    return true;
  }
  // Only the frame's type is kept, in order of arrival, which is what the tests compare.
  bool sendJson(const Json::Value& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    types_.push_back(value["type"].asString());
    return true;
  }
  // No session is stored here, so the fake cannot keep one alive after a test has reset its own
  // pointer.
  std::shared_ptr<ISession> session() const override { return nullptr; }
  void setSession(std::shared_ptr<ISession>) override {}
  std::shared_ptr<ISession> takeSession() override { return nullptr; }

  std::vector<std::string> types() {
    std::lock_guard<std::mutex> lock(mutex_);
    return types_;
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> types_;
  std::vector<std::string> texts_;
};

// Holds the bus's worker in its first delivery until the latch opens.
class Blocker : public IAppTransferEventHandler {
 public:
  void handleTransferEvent(std::shared_ptr<AppTransferEvent>) override {
    // Tells the test that the worker is now inside a delivery. The release latch is opened just
    // once, so later deliveries have to pass on that alone.
    entered.open();
    release.wait();
  }
  void handleTransferProgressEvent(std::shared_ptr<AppTransferProgressEvent>) override {}
  Latch entered, release;
};

std::shared_ptr<AppTransferEvent> transferEvent() { return std::make_shared<AppTransferEvent>(TransferId("t-1"), 2); }
std::shared_ptr<AppTransferProgressEvent> progressEvent() {
  return std::make_shared<AppTransferProgressEvent>(TransferId("t-1"));
}

// The bus is running and registered before a test makes a session, because the constructor looks
// it up in the container and throws if it is absent. Tests that expect an exact list of events
// stop the bus first, which drains its queue.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::get_logger("Session")->set_level(logger::trace);
    bus.initialize();
    ServiceContainer::registerInstance<IAppTransferEventBroker>(&bus);
  }
  void TearDown() override {
    // Some tests have already stopped the bus, so this may be the second call.
    bus.stop();
    ServiceContainer::unregister<IAppTransferEventBroker>();
  }
  std::shared_ptr<Session> make(const std::string& name, const std::shared_ptr<IClientConnection>& connection) {
    return std::static_pointer_cast<Session>(Session::factory()(SessionId::create(), name, connection));
  }

  TransferTMPIEventBus bus;
  LineCapture lines;
};

TEST_F(SessionTest, AGoneConnectionAnswersFalseAndNamesTheSession) {
  auto connection = std::make_shared<RecordingConnection>();
  const auto session = make("TessarinUser", connection);
  EXPECT_TRUE(session->send(std::string("text")));
  // The session does not own its connection: this drops the last reference, and the sends below
  // find it gone.
  connection.reset();
  EXPECT_FALSE(session->send(std::string("text")));
  EXPECT_FALSE(session->send(Json::Value(Json::objectValue)));
  // Both overloads of send() fail with the same line, so one is counted for each call.
  std::size_t errors = 0;
  for (const std::string& line : lines.lines())
    errors += line.find("[Session-ERROR] Cannot send send message to session with name TessarinUser, and id " +
                        session->id().toString() + " because the connection is gone") != std::string::npos;
  EXPECT_EQ(errors, 2u);
}

TEST_F(SessionTest, EachSessionGetsEveryEventAsItsFrame) {
  auto user = std::make_shared<RecordingConnection>();
  auto watchdog = std::make_shared<RecordingConnection>();
  const auto a = make("TessarinUser", user);
  const auto b = make("TessarinWatchdog", watchdog);
  // The two kinds of event alternate, so the lists below also show that their common order is
  // kept.
  bus.publishTransferEvent(transferEvent());
  bus.publishProgressEvent(progressEvent());
  bus.publishTransferEvent(transferEvent());
  bus.stop();  // runs every queued delivery
  const std::vector<std::string> expected{"transfer_event", "transfer_progress_event", "transfer_event"};
  EXPECT_EQ(user->types(), expected);
  EXPECT_EQ(watchdog->types(), expected);
  EXPECT_TRUE(lines.hasLineEndingWith("subscribed for transfer events"));
}

TEST_F(SessionTest, ADeliveryQueuedForADestroyedSessionNeverReachesIt) {
  Blocker blocker;
  // Registered ahead of the session, so the worker is stuck here before it gets to any delivery
  // for the session.
  bus.registerTransferEventHandler(&blocker);
  auto connection = std::make_shared<RecordingConnection>();
  auto session = make("TessarinUser", connection);
  for (int i = 0; i < 50; ++i) {
    bus.publishTransferEvent(transferEvent());
    bus.publishProgressEvent(progressEvent());
  }
  blocker.entered.wait();  // the worker holds the first delivery; the session's wait in the queue
  // The worker is still held by the blocker, so the destructor must not wait for the queue to
  // drain, or the test would hang.
  session.reset();
  EXPECT_TRUE(lines.hasLineEndingWith("unsubscribed from transfer events"));
  blocker.release.open();
  bus.publishTransferEvent(transferEvent());
  // Everything queued has run once this returns, so an empty list afterwards is final.
  bus.stop();
  bus.removeTransferEventHandler(&blocker);
  EXPECT_TRUE(connection->types().empty());
}

TEST_F(SessionTest, SubscriptionsCanBeEndedAndBegunAgainOnceEach) {
  auto connection = std::make_shared<RecordingConnection>();
  const auto session = make("TessarinUser", connection);
  const EventHandlerId events = session->getEventHandlerId();
  const EventHandlerId progress = session->getProgressHandlerId();
  // An id of 0 stands for not subscribed, so a live subscription has to have another value.
  EXPECT_NE(events, 0u);
  EXPECT_NE(progress, 0u);
  session->subscribeTransferEvents();  // already subscribed: nothing changes
  EXPECT_EQ(session->getEventHandlerId(), events);
  EXPECT_EQ(session->getProgressHandlerId(), progress);

  session->unsubscribeTransferEvents();
  EXPECT_EQ(session->getEventHandlerId(), 0u);
  EXPECT_EQ(session->getProgressHandlerId(), 0u);
  // Published between the two subscriptions: it must not reach the session later, even though the
  // session is subscribed again before the queue is drained. Only the progress event remains in
  // the list.
  bus.publishTransferEvent(transferEvent());
  session->subscribeTransferEvents();
  bus.publishProgressEvent(progressEvent());
  bus.stop();
  EXPECT_EQ(connection->types(), std::vector<std::string>{"transfer_progress_event"});
}

TEST_F(SessionTest, ASessionOutlivingItsBusRegistrationLeavesNoSubscriptionBehind) {
  auto connection = std::make_shared<RecordingConnection>();
  auto session = make("TessarinUser", connection);
  ServiceContainer::unregister<IAppTransferEventBroker>();  // the module set is being torn down
  // The container can no longer supply the bus, yet the session must still take its handlers off
  // it; the events below would otherwise be delivered to a destroyed object.
  session.reset();
  bus.publishTransferEvent(transferEvent());
  bus.publishProgressEvent(progressEvent());
  bus.stop();
  EXPECT_TRUE(connection->types().empty());
}

TEST(SessionWithoutBus, ConstructionThrowsWhenNoBusIsRegistered) {
  ServiceContainer::unregister<IAppTransferEventBroker>();
  // The exception is the container's own for a missing key, passed on by the constructor.
  EXPECT_THROW(Session("id", "TessarinUser", std::make_shared<RecordingConnection>()), std::out_of_range);
}

}  // namespace
