// The application object's run: system commands over the process-wide list, restart with a fresh
// module set, failures that end the run with 1, and no command reaching the object after its run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "client/AgentWinApp.h"
#include "common/AsyncTaskPool.h"
#include "config/JsonConfig.h"
#include "modules/EventSubscriberList.h"
#include "modules/SystemEventBus.h"
#include "modules/TransferTMPIEventBus.h"
#include "modules/base/ServiceContainer.h"
#include "tests/client/ProbeModule.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

using client::AgentWinApp;
using client::ProcessControllerServer;

namespace {

// Each call of the maker constructs a new Bus, so one list of makers can serve every run of a
// controller. The context is ignored and only the module is set, unlike the JsonConfig maker in
// the pruner test, which also supplies a registration step.
template <typename Bus>
client::ModuleMaker bus() {
  return [](const client::ModuleContext&) {
    client::CreatedModule created;
    created.module = std::make_unique<Bus>();
    return created;
  };
}

class AgentWinAppTest : public ::testing::Test {
 protected:
  // The tests look for DEBUG and TRACE lines, which have to be let through before the application
  // object runs. The level is set on all loggers, so TearDown puts it at info for the tests that
  // follow.
  void SetUp() override { logger::set_all_loggers_level(logger::trace); }
  void TearDown() override { logger::set_all_loggers_level(logger::info); }

  // Buses first, then the probe (which may fail a phase).
  std::unique_ptr<AgentWinApp> makeApp(const std::string& failingPhase = "") {
    // The probe comes last so that a failure in one of its phases finds the two buses ahead of it
    // in the list. The failed-phase test depends on this order when it checks that the task pool
    // is no longer running.
    auto controller = std::make_unique<ProcessControllerServer>(
        "TessarinClient",
        std::vector<client::ModuleMaker>{bus<TransferTMPIEventBus>(), bus<SystemEventBus>(), probe<1>(journal, failingPhase)},
        library.hooks());
    return std::make_unique<AgentWinApp>("TessarinClient", fileops::FilePath("/nonexistent/Logs"),
                                         fileops::FilePath("/nonexistent/Logs/Transfers"),
                                         fileops::FilePath("/nonexistent"), std::move(controller));
  }

  // Publishes the commands of each run once the controller has started (for the n-th time). A run's
  // commands are published from one task on the buses' single worker, so all of them are queued
  // before the first is delivered: none can land in the run that the first one starts.
  std::thread commander(AgentWinApp& app, std::vector<std::vector<std::int32_t>> perRun) {
    // The thread keeps references to the fixture and to app but its own copy of perRun, so a
    // caller has to join it before app goes out of scope.
    return std::thread([this, &app, perRun] {
      for (std::size_t run = 0; run < perRun.size(); ++run) {
        const std::string started = "start Probe1";
        ASSERT_TRUE(pollUntil([&] {
          std::size_t count = 0;
          for (const auto& e : journal.all()) count += e == started;
          // The journal keeps the entries of earlier runs, so run 0 needs one start entry and run
          // 1 needs two; a plain search would be satisfied by the first run's entry. The state is
          // checked as well, because the probe's entry alone does not show that the whole
          // controller has started.
          return count > run && app.controller().getState() == static_cast<int>(ProcessControllerState::STARTED);
        }));
        const std::vector<std::int32_t> commands = perRun[run];
        AsyncTaskPool::instance()
            .submit([commands] {
              for (std::int32_t command : commands)
                EventSubscriberList<SystemCommand>::instance().publish(SystemCommand(command));
            })
            .get();
      }
    });
  }

  std::size_t count(const std::string& entry) {
    std::size_t n = 0;
    for (const auto& e : journal.all()) n += e == entry;
    return n;
  }

  // These outlive the application objects, which are locals of the test bodies. Nothing clears the
  // journal between two objects in one test, so its counts add up.
  ProbeJournal journal;
  LibraryCounter library;
  LineCapture lines;
};

TEST_F(AgentWinAppTest, ShutdownEndsTheRunAndPauseResumeDoNothing) {
  auto app = makeApp();
  std::thread t = commander(*app, {{SystemCommand::Pause, SystemCommand::Resume, SystemCommand::Shutdown}});
  EXPECT_EQ(app->run(), 0);
  t.join();
  EXPECT_EQ(count("create Probe1"), 1u);
  EXPECT_EQ(count("cleanup Probe1"), 1u);
  EXPECT_TRUE(lines.hasLineEndingWith("[AgentWinApp-DEBUG] Handle Shutdown Command"));
  EXPECT_TRUE(lines.hasLineEndingWith("[AgentWinApp-TRACE] Received a stop event"));
  EXPECT_FALSE(lines.hasLineContaining("Handle Restart Command"));
}

TEST_F(AgentWinAppTest, RestartBuildsAFreshModuleSetOnTheSameLibrary) {
  auto app = makeApp();
  // Two Restarts before the wake-up make one restart.
  std::thread t = commander(*app, {{SystemCommand::Restart, SystemCommand::Restart}, {SystemCommand::Shutdown}});
  EXPECT_EQ(app->run(), 0);
  t.join();
  // One create belongs to the first run and one to the restart; a restart for each of the two
  // commands would give 3.
  EXPECT_EQ(count("create Probe1"), 2u);
  EXPECT_EQ(count("cleanup Probe1"), 2u);
  EXPECT_EQ(library.created, 1);
  EXPECT_TRUE(lines.hasLineEndingWith("[AgentWinApp-DEBUG] Handle Restart Command"));
}

TEST_F(AgentWinAppTest, AFailedPhaseEndsTheRunWithOneErrorLine) {
  const struct {
    const char* phase;
    const char* line;
  } cases[] = {{"initialize", "Failed to initialize Processcontroller [startUp]"},
               {"start", "Failed to start Processcontroller [startUp]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    // Both cases share one capture, so without this the second case would also count the first
    // one's error line.
    lines.clear();
    auto app = makeApp(c.phase);
    EXPECT_EQ(app->run(), 1);  // no idling without a server
    std::size_t appErrors = 0;
    for (const auto& line : lines.lines()) appErrors += line.find("[AgentWinApp-ERROR]") != std::string::npos;
    EXPECT_EQ(appErrors, 1u);
    EXPECT_TRUE(lines.hasLineEndingWith(std::string("[AgentWinApp-ERROR] ") + c.line));
    EXPECT_FALSE(AsyncTaskPool::instance().isRunning());  // the buses were stopped again
  }
}

TEST_F(AgentWinAppTest, ACommandAfterTheRunReachesNothing) {
  auto app = makeApp();
  std::thread t = commander(*app, {{SystemCommand::Shutdown}});
  EXPECT_EQ(app->run(), 0);
  t.join();
  // The run has already logged its own Shutdown line, which would otherwise fail the last check.
  lines.clear();
  // The run is over, so the test starts a worker itself for the two publications. It stops the
  // pool before reading the lines, and app still exists, so a subscription left behind would show.
  AsyncTaskPool::instance().start(1);
  EventSubscriberList<SystemCommand>::instance().publish(SystemCommand(SystemCommand::Shutdown));
  EventSubscriberList<SystemCommand>::instance().publish(SystemCommand(SystemCommand::Restart));
  AsyncTaskPool::instance().stop();
  EXPECT_FALSE(lines.hasLineContaining("Handle Shutdown Command"));
}

TEST_F(AgentWinAppTest, AShutdownRequestedOutsideTheBusesEndsTheRunAndAnyRestart) {
  auto app = makeApp();
  std::thread t([&] {
    ASSERT_TRUE(pollUntil([&] { return count("start Probe1") == 1; }));
    app->noteShutdownRequested();  // noted before the restart lands: no second run
    EventSubscriberList<SystemCommand>::instance().publish(SystemCommand(SystemCommand::Restart));
  });
  EXPECT_EQ(app->run(), 0);
  t.join();
  EXPECT_EQ(count("create Probe1"), 1u);

  auto second = makeApp();
  std::thread u([&] {
    // The first object's start entry is still in the journal, so the second object has started
    // when the count reaches 2.
    ASSERT_TRUE(pollUntil([&] { return count("start Probe1") == 2; }));
    second->requestShutdown();  // as a stop signal does while the system list is out of reach
  });
  EXPECT_EQ(second->run(), 0);
  u.join();
}

TEST_F(AgentWinAppTest, ThePrunersRunWhileTheControllerRunsAndStopWithIt) {
  TempFolder base;
  std::filesystem::create_directories(base.file("Logs/Transfers"));
  const std::string oldLog = base.write("Logs/TessarinClient.log.2", "old\n");
  const std::string oldTransferLog = base.write("Logs/Transfers/t-1.log", "old\n");
  const std::string notes = base.write("Logs/notes.txt", "old\n");
  for (const std::string& path : {oldLog, oldTransferLog, notes}) {
    // Access and modification time are both set 8 days back (691200 seconds). notes.txt gets the
    // same age, so its survival shows that age alone does not get a file deleted.
    const timespec times[2] = {{std::time(nullptr) - 8 * 24 * 3600, 0}, {std::time(nullptr) - 8 * 24 * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  client::ModuleMaker config = [](const client::ModuleContext& context) {
    // Ownership passes to created.module, while the registration callback keeps the bare pointer
    // and so may run only while the module lives.
    auto* module = new JsonConfig(context.configPath);
    client::CreatedModule created;
    created.module.reset(module);
    created.registerInContainer = [module] { ServiceContainer::registerInstance<IJsonConfig>(module); };
    return created;
  };
  auto controller = std::make_unique<ProcessControllerServer>(
      "TessarinClient", std::vector<client::ModuleMaker>{config, bus<TransferTMPIEventBus>(), bus<SystemEventBus>()},
      library.hooks());
  AgentWinApp app("TessarinClient", fileops::FilePath(base.file("Logs")), fileops::FilePath(base.file("Logs/Transfers")),
                  fileops::FilePath(base.path()), std::move(controller));
  std::thread commands([&] {
    // Shutdown waits until both old logs are gone, so the run cannot end before the pruners' first
    // pass. An EXPECT lets the thread go on to publish Shutdown even after a timeout; an ASSERT
    // would leave run() waiting.
    EXPECT_TRUE(pollUntil([&] { return !std::filesystem::exists(oldLog) && !std::filesystem::exists(oldTransferLog); }));
    EventSubscriberList<SystemCommand>::instance().publish(SystemCommand(SystemCommand::Shutdown));
  });
  EXPECT_EQ(app.run(), 0);  // returns although both pruners wait a day for their next pass
  commands.join();
  EXPECT_TRUE(std::filesystem::exists(notes));
  EXPECT_FALSE(lines.hasLineContaining("Failed to start log file pruners"));
}

}  // namespace
