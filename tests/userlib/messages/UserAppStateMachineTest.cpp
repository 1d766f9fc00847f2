// The application-state machine: its states, their names and the "App State changed" commands, on a
// recording event notifier.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "modules/base/ServiceContainer.h"
#include "tests/support/RecordingEventNotifier.h"
#include "userlib/messages/UserAppStateMachine.h"

namespace {

class UserAppStateMachineTest : public ::testing::Test {
 protected:
  UserAppStateMachineTest() { ServiceContainer::registerInstance<IEventNotifier>(&notifier); }
  ~UserAppStateMachineTest() override { ServiceContainer::unregister<IEventNotifier>(); }

  RecordingEventNotifier notifier;
  UserAppStateMachine machine;
};

TEST_F(UserAppStateMachineTest, NewMachineIsInitializingAndItsPhasesChangeNothing) {
  EXPECT_EQ(machine.getModuleName(), "UserAppStateMachine");
  EXPECT_EQ(machine.getState(), 0);
  EXPECT_EQ(machine.stateToString(machine.getState()), "initializing");
  machine.setState(5);
  machine.initialize();
  machine.start();
  machine.stop();
  machine.cleanup();
  EXPECT_EQ(machine.getState(), 5);
}

TEST_F(UserAppStateMachineTest, StateNames) {
  const std::pair<std::int32_t, const char*> cases[] = {{0, "initializing"}, {1, "pausing"}, {2, "paused"},
                                                        {3, "resuming"},     {4, "resumed"}, {5, "active"},
                                                        {6, ""},             {9, ""},        {-1, ""}};
  machine.setState(2);
  for (const auto& c : cases) EXPECT_EQ(machine.stateToString(c.first), c.second) << c.first;
}

// Each change is announced once, in order; a state set again is not; any number is taken.
TEST_F(UserAppStateMachineTest, EachChangeIsAnnouncedOnce) {
  machine.setState(2);
  machine.setState(2);
  machine.setState(9);
  machine.setState(0);
  EXPECT_EQ(machine.getState(), 0);
  const std::vector<UserCommandMessage> published = notifier.messages();
  ASSERT_EQ(published.size(), 3u);
  const char* const names[] = {"paused", "", "initializing"};
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(published[i].getUserCommandType(), APP_STATE_CHANGED);
    EXPECT_EQ(published[i].getPayloadMap().size(), 1u);
    EXPECT_EQ(published[i].getValue("appstate"), names[i]) << i;
  }
  machine.setState(9);
  EXPECT_EQ(machine.getState(), 9);
}

// Without an event notifier the change is refused before it is made: no change goes unannounced.
TEST_F(UserAppStateMachineTest, WithoutANotifierTheStateStays) {
  machine.setState(4);
  ServiceContainer::unregister<IEventNotifier>();
  EXPECT_THROW(machine.setState(5), std::out_of_range);
  EXPECT_EQ(machine.getState(), 4);
  machine.setState(4);  // no change: nothing to announce, nothing looked up
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  machine.setState(5);
  ASSERT_EQ(notifier.messages().size(), 2u);
  EXPECT_EQ(notifier.messages().back().getValue("appstate"), "active");
}

// Readers never wait for a change and never see a torn value (the thread sanitizer checks the reads).
TEST_F(UserAppStateMachineTest, ReadsRunBesideChanges) {
  std::thread writer([this] {
    for (int i = 0; i < 200; ++i) machine.setState(i % 2 == 0 ? 1 : 3);
  });
  for (int i = 0; i < 2000; ++i) {
    const std::int32_t state = machine.getState();
    ASSERT_TRUE(state == 0 || state == 1 || state == 3) << state;
  }
  writer.join();
  EXPECT_EQ(notifier.messages().size(), 200u);
}

}  // namespace
