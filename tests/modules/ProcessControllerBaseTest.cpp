/*
 * Takes a controller of recording modules through its phases, in order and out of order, and
 * checks return codes, states, module calls and log lines against each other. Modules write their
 * calls into a shared journal, and the same journal scripts failures by keys such as "M3.stop".
 * Log text is read back from a capture, and the system-ready publication lands in a task queue
 * that the test runs itself. Controllers are locals of the test bodies, so they are destroyed
 * before the fixture's journal, capture and pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "modules/SystemReadyEvent.h"
#include "tests/modules/ControllerFixture.h"
#include "tests/support/LineCapture.h"

namespace {

using Lines = std::vector<std::string>;

class ProcessControllerTest : public ::testing::Test {
 protected:
  // The state lines and the per-module lines are trace lines, so at a higher level
  // messagesStartingWith() would find nothing to compare.
  void SetUp() override { logger::get_logger("TestController")->set_level(logger::trace); }

  // The messages of the captured lines (the text after the level tag), without or with trace lines.
  Lines messages(bool withTrace = false) const {
    Lines result;
    // Lines and levels are fetched by two calls and paired by index, so nothing may log between
    // them.
    const auto lines = capture.lines();
    const auto levels = capture.levels();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!withTrace && levels[i] == logger::trace) continue;
      result.push_back(lines[i].substr(lines[i].find("] ") + 2));
    }
    return result;
  }
  // Returns the rest of each matching message, trace lines included: with the prefix "stopping
  // module: ", the message "stopping module: A" yields "A".
  Lines messagesStartingWith(const std::string& prefix) const {
    Lines result;
    for (const auto& m : messages(true))
      if (m.compare(0, prefix.size(), prefix) == 0) result.push_back(m.substr(prefix.size()));
    return result;
  }
  // Journal entries have the form module, dot, operation. For "M3.stop" and "stop" the length is
  // 7, the operation takes 4 and the dot 1, so the first 2 characters, "M3", are returned. The
  // size test comes first because the subtraction would wrap around for a shorter entry.
  Lines callsOf(const std::string& operation) const {
    Lines result;
    for (const auto& call : journal.calls)
      if (call.size() > operation.size() && call.compare(call.size() - operation.size(), operation.size(), operation) == 0)
        result.push_back(call.substr(0, call.size() - operation.size() - 1));
    return result;
  }
  bool logged(const std::string& message) const {
    const Lines all = messages(true);
    return std::find(all.begin(), all.end(), message) != all.end();
  }

  QueuedTaskPool pool;
  Journal journal;
  LineCapture capture;
};

// With a failure at M3 there are modules on both sides of it, which tells stopping at the failure
// from carrying on past it.
const Lines kFive = {"M1", "M2", "M3", "M4", "M5"};

}  // namespace

// Teardown uses the creation order too: stop, cleanup and destroy run A, B, C, not the reverse, so
// a module may find an earlier one already stopped.
TEST_F(ProcessControllerTest, FullLifeCycleVisitsModulesInCreationOrder) {
  TestController controller({"A", "B", "C"}, journal);
  controller.setCurrentAppBasePath(fileops::FilePath("/opt/app"));
  EXPECT_EQ(controller.getConfigPath().getUtf8String(), "/opt/app/TessarinClient.json");

  EXPECT_EQ(controller.initialize(), 0);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::INITIALIZED));
  EXPECT_EQ(controller.start(), 0);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::STARTED));
  EXPECT_EQ(controller.stop(), 0);
  EXPECT_EQ(controller.cleanup(), 0);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::CLEANED_UP));
  EXPECT_TRUE(ServiceContainer::isRegistered<FirstModuleMarker>());
  EXPECT_EQ(controller.finalize(), 0);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::NOT_INITIALIZED));
  EXPECT_FALSE(ServiceContainer::isRegistered<FirstModuleMarker>());

  const Lines order = {"A", "B", "C"};
  for (const char* op : {"initialize", "start", "stop", "cleanup", "destroy"}) EXPECT_EQ(callsOf(op), order) << op;
  EXPECT_EQ(messagesStartingWith("stopping module: "), order);
  EXPECT_EQ(messagesStartingWith("deleting module: "), order);

  // After finalize a fresh set of modules is created.
  EXPECT_EQ(controller.initialize(), 0);
  EXPECT_EQ(controller.creations, 2);
}

// A phase called in the wrong state returns 0, the same as success, so a caller has to look at the
// state to learn whether it took effect.
TEST_F(ProcessControllerTest, PhasesInTheWrongStateChangeNothing) {
  TestController controller(kFive, journal);
  EXPECT_EQ(controller.start(), 0);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::NOT_INITIALIZED));
  EXPECT_TRUE(logged("Tessarin App Started"));
  EXPECT_EQ(controller.stop(), 0);
  EXPECT_EQ(controller.cleanup(), 0);
  EXPECT_TRUE(journal.calls.empty());

  ASSERT_EQ(controller.initialize(), 0);
  ASSERT_EQ(controller.start(), 0);
  journal.calls.clear();
  EXPECT_EQ(controller.cleanup(), 0);  // STARTED: nothing happens
  EXPECT_EQ(controller.initialize(), 0);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::STARTED));
  EXPECT_TRUE(journal.calls.empty());
  EXPECT_EQ(controller.creations, 1);
}

// Creation and initialization are separate steps. A failing module leaves the controller in
// CREATED with its modules kept, so a second initialize() skips creation and begins again at M1,
// which means M1 and M2 are initialized twice.
TEST_F(ProcessControllerTest, InitializeStopsAtTheFirstFailingModuleAndCanBeRetried) {
  TestController controller(kFive, journal);
  journal.failures = {"M3.initialize"};
  capture.clear();
  EXPECT_EQ(controller.initialize(), 1);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::CREATED));
  // M3 is listed because a module journals the call before it fails; M4 and M5 are never reached.
  EXPECT_EQ(callsOf("initialize"), (Lines{"M1", "M2", "M3"}));
  EXPECT_EQ(messages(), (Lines{"initializing...", "operation failed for module M3: boom", "failed to initialize modules"}));
  EXPECT_EQ(pool.tasks.size(), 0u);  // no subscriber

  journal.failures.clear();
  journal.calls.clear();
  EXPECT_EQ(controller.initialize(), 0);
  EXPECT_EQ(callsOf("initialize"), kFive);
  EXPECT_EQ(controller.creations, 1);
  EXPECT_TRUE(logged("Tessarin App Initialized"));
}

TEST_F(ProcessControllerTest, StartStopsAtTheFirstFailingModule) {
  TestController controller(kFive, journal);
  ASSERT_EQ(controller.initialize(), 0);
  journal.oddFailures = {"M2.start"};
  EXPECT_EQ(controller.start(), 1);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::INITIALIZED));
  EXPECT_EQ(callsOf("start"), (Lines{"M1", "M2"}));
  EXPECT_TRUE(logged("operation failed for module M2: unknown exception"));
  EXPECT_TRUE(logged("failed to start modules"));
  EXPECT_FALSE(logged("Tessarin App Started"));
}

// Teardown does not stop at a failure: M4 and M5 are still visited, and the return code of 1 comes
// after the whole round. The state then stays where it was, so the same phase can be called again.
TEST_F(ProcessControllerTest, StopAndCleanupVisitEveryModuleAndReportFailureAtTheEnd) {
  TestController controller(kFive, journal);
  ASSERT_EQ(controller.initialize(), 0);
  ASSERT_EQ(controller.start(), 0);
  journal.failures = {"M3.stop", "M3.cleanup"};
  capture.clear();
  EXPECT_EQ(controller.stop(), 1);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::STARTED));
  EXPECT_EQ(callsOf("stop"), kFive);
  EXPECT_EQ(messages(), (Lines{"stopping...", "operation failed for module M3: boom", "failed to stop modules",
                               "Tessarin App Stopped"}));

  journal.failures = {"M3.cleanup"};
  ASSERT_EQ(controller.stop(), 0);
  EXPECT_EQ(controller.cleanup(), 1);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::STOPPED));
  EXPECT_EQ(callsOf("cleanup"), kFive);
  EXPECT_TRUE(logged("failed to cleanup modules"));
  EXPECT_TRUE(logged("ProcessControllerBase cleaned up"));
}

TEST_F(ProcessControllerTest, FinalizeFromStartedWritesItsLinesInOrder) {
  TestController controller({"A", "B"}, journal);
  ASSERT_EQ(controller.initialize(), 0);
  ASSERT_EQ(controller.start(), 0);
  capture.clear();
  EXPECT_EQ(controller.finalize(), 0);
  EXPECT_EQ(messages(), (Lines{"finalizing...", "stopping...", "Tessarin App Stopped", "cleaning up...",
                               "Tessarin App Finalized"}));
  EXPECT_TRUE(logged("ProcessControllerBase cleaned up"));
  EXPECT_EQ(messagesStartingWith("state = "), (Lines{"STOPPING", "STOPPED", "CLEANING_UP", "CLEANED_UP", "DELETING",
                                                      "FINAL", "NOT_INITIALIZED"}));
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::NOT_INITIALIZED));
  EXPECT_EQ(callsOf("destroy"), (Lines{"A", "B"}));
  EXPECT_FALSE(ServiceContainer::isRegistered<FirstModuleMarker>());
}

// finalize() from STARTED is a chain of stop, cleanup and deletion, and a failed stop breaks it.
// The modules stay in place and the state stays STARTED, while the closing "Finalized" line is
// written all the same.
TEST_F(ProcessControllerTest, FinalizeWhoseStopFailsSkipsCleanupAndDeletion) {
  TestController controller(kFive, journal);
  ASSERT_EQ(controller.initialize(), 0);
  ASSERT_EQ(controller.start(), 0);
  journal.failures = {"M1.stop"};
  EXPECT_EQ(controller.finalize(), 1);
  EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::STARTED));
  EXPECT_TRUE(callsOf("cleanup").empty());
  EXPECT_TRUE(callsOf("destroy").empty());
  EXPECT_TRUE(logged("Tessarin App Finalized"));

  // From CREATED (initialize step failed) finalize only deletes.
  TestController second({"X"}, journal);
  journal.failures = {"X.initialize"};
  ASSERT_EQ(second.initialize(), 1);
  EXPECT_EQ(second.finalize(), 0);
  // Both controllers share the journal, so this also shows that the five modules of the first one
  // still exist.
  EXPECT_EQ(callsOf("destroy"), (Lines{"X"}));
  EXPECT_EQ(second.getState(), static_cast<int>(ProcessControllerState::NOT_INITIALIZED));
}

// An exception after the first module takes the state back to NOT_INITIALIZED but keeps M1 and its
// registered marker. finalize() deletes nothing from that state, so it is the controller's
// destructor that releases them.
TEST_F(ProcessControllerTest, FailedCreationKeepsWhatWasCreatedUntilDestruction) {
  {
    TestController controller(kFive, journal);
    controller.failCreationAfterFirst = [] { throw std::runtime_error("no memory"); };
    EXPECT_EQ(controller.initialize(), 1);
    EXPECT_EQ(controller.getState(), static_cast<int>(ProcessControllerState::NOT_INITIALIZED));
    EXPECT_TRUE(logged("failed to create modules"));
    EXPECT_TRUE(logged("Initialization failed"));
    EXPECT_TRUE(pool.tasks.empty());
    EXPECT_TRUE(ServiceContainer::isRegistered<FirstModuleMarker>());
    EXPECT_EQ(controller.finalize(), 0);  // deletes nothing in NOT_INITIALIZED
    EXPECT_TRUE(callsOf("destroy").empty());
  }
  EXPECT_EQ(callsOf("destroy"), (Lines{"M1"}));
  EXPECT_FALSE(ServiceContainer::isRegistered<FirstModuleMarker>());
}

// The destructor deletes the modules and does not stop them; an owner that wants them stopped has
// to call stop() or finalize() before.
TEST_F(ProcessControllerTest, DestroyingAStartedControllerDestroysModulesWithoutStoppingThem) {
  {
    TestController controller({"A", "B"}, journal);
    ASSERT_EQ(controller.initialize(), 0);
    ASSERT_EQ(controller.start(), 0);
  }
  EXPECT_EQ(callsOf("destroy"), (Lines{"A", "B"}));
  EXPECT_TRUE(callsOf("stop").empty());
  EXPECT_TRUE(callsOf("cleanup").empty());
  EXPECT_FALSE(ServiceContainer::isRegistered<FirstModuleMarker>());
}

TEST_F(ProcessControllerTest, InitializePublishesSystemReadyEachTime) {
  int delivered = 0;
  const auto id = SystemReadyEvent::subscribe([&](const SystemReadyEvent&) { ++delivered; });
  TestController controller({"A"}, journal);
  ASSERT_EQ(controller.initialize(), 0);
  EXPECT_EQ(delivered, 0);  // handlers run on the pool, not in initialize
  ASSERT_EQ(pool.tasks.size(), 1u);
  // If the second initialize() reached module A it would return 1, so its 0 proves that no module
  // work was done.
  journal.failures = {"A.initialize"};
  ASSERT_EQ(controller.initialize(), 0);  // already initialized: no module work, published again
  EXPECT_EQ(pool.tasks.size(), 2u);
  pool.runAll();
  EXPECT_EQ(delivered, 2);
  // The handler refers to a local variable and subscriptions are not tied to the controller, so it
  // has to be removed before the test ends.
  SystemReadyEvent::unsubscribe(id);

  // The publication runs under the phase lock: no start() on another thread can run before the ready
  // handlers are queued.
  TestController locked({"L"}, journal);
  std::vector<bool> lockFreeAtSubmit;
  // This pool runs no task; it notes at each submission whether the phase lock is free.
  modules::setSharedTaskPool({[] { return true; }, [&](std::function<void()>) {
                                lockFreeAtSubmit.push_back(locked.phaseLockIsFree());
                              }});
  const auto second = SystemReadyEvent::subscribe([](const SystemReadyEvent&) {});
  const auto third = SystemReadyEvent::subscribe([](const SystemReadyEvent&) {});
  ASSERT_EQ(locked.initialize(), 0);
  // Makes the next check meaningful, since a count of zero would also hold for an empty list.
  EXPECT_GE(lockFreeAtSubmit.size(), 2u);
  EXPECT_EQ(std::count(lockFreeAtSubmit.begin(), lockFreeAtSubmit.end(), true), 0);
  EXPECT_TRUE(locked.phaseLockIsFree());
  SystemReadyEvent::unsubscribe(second);
  SystemReadyEvent::unsubscribe(third);
  QueuedTaskPool restored;  // the fixture's pool is replaced; this one queues again

  // Without a running pool the publication throws after the phase work, leaving the state as it is.
  TestController other({"B"}, journal);
  restored.running = false;
  try {
    other.initialize();
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "TMPI task pool is not running");
  }
  EXPECT_EQ(other.getState(), static_cast<int>(ProcessControllerState::INITIALIZED));
  EXPECT_EQ(other.start(), 0);  // the phase lock was released
  EXPECT_EQ(other.getState(), static_cast<int>(ProcessControllerState::STARTED));
}

TEST_F(ProcessControllerTest, ResolvingAnUnregisteredTypeFailsTheModule) {
  struct Unregistered {};
  struct Resolver : RecordingModule {
    using RecordingModule::RecordingModule;
    void start() override { ServiceContainer::resolve<Unregistered>(); }
  };
  TestController controller({"Resolver"}, journal);
  controller.makeModule = [](const std::string& name, Journal& j) { return new Resolver(name, j); };
  ASSERT_EQ(controller.initialize(), 0);
  EXPECT_EQ(controller.start(), 1);
  EXPECT_TRUE(logged("operation failed for module Resolver: invalid map<K, T> key"));
}

// The position in the list is the numeric state, 0 for NOT_INITIALIZED up to 12 for FINAL, so
// inserting a state shifts the ones after it. 13 and -1 are the first values outside either end.
TEST(ProcessControllerState, Names) {
  const Lines names = {"NOT_INITIALIZED", "CREATING", "CREATED",  "INITIALIZING", "INITIALIZED",
                       "STARTING",        "STARTED",  "STOPPING", "STOPPED",      "CLEANING_UP",
                       "CLEANED_UP",      "DELETING", "FINAL"};
  for (int i = 0; i < static_cast<int>(names.size()); ++i) EXPECT_EQ(ProcessControllerBase::stateToString(i), names[i]);
  EXPECT_EQ(ProcessControllerBase::stateToString(13), "<UNKNOWN>");
  EXPECT_EQ(ProcessControllerBase::stateToString(-1), "<UNKNOWN>");
}
