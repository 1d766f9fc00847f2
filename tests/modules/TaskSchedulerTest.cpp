/*
 * Exercises a one-shot timer task that has a worker thread of its own, and a scheduler that keeps
 * a table of such tasks and runs the functions given to it. Results are seen through two channels:
 * Runs records which functions ran, where and when, and LineCapture holds the log lines. Both
 * classes take the length of a second as a parameter, so kSecond turns a delay of 2 into 100 ms.
 * Events that must happen are awaited by latch or polling; events that must not happen get a short
 * sleep before the check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "modules/ScheduledTask.h"
#include "modules/TaskScheduler.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

// One second of a delay lasts this long in these tests.
constexpr std::chrono::milliseconds kSecond(50);
// A delay that no test waits out.
constexpr std::uint32_t kNever = 3600;

// Where and when a task function ran.
struct TaskRun {
  std::thread::id thread;
  Clock::time_point at;
};

// Record of executions shared between the test thread and the threads that run task functions.
// order_ and runs_ grow together under mutex_, so index i means the same execution in both.
class Runs {
 public:
  std::function<void()> recorder(const std::string& name) {
    // The closure copies the name but keeps a plain pointer to this object, so the Runs must
    // outlive every task that holds a recorder.
    return [this, name] {
      std::lock_guard<std::mutex> lock(mutex_);
      order_.push_back(name);
      runs_.push_back(TaskRun{std::this_thread::get_id(), Clock::now()});
    };
  }
  std::vector<std::string> order() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  TaskRun run(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // at() throws for an index that has not been recorded yet, so tests wait for the count before
    // they ask for a run.
    return runs_.at(i);
  }
  // Locking is left to order(); taking mutex_ here as well would deadlock, because std::mutex is
  // not recursive.
  std::size_t count() const { return order().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<TaskRun> runs_;
};

// Counts matches in one snapshot of the log, for tests where the exact number matters, such as one
// exit line per stopped task.
std::size_t linesContaining(const LineCapture& capture, const std::string& part) {
  const auto lines = capture.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Trace lines of both classes are written while a test runs.
class TaskTest : public ::testing::Test {
 protected:
  TaskTest() {
    for (const char* name : {"ScheduledTask", "TaskScheduler"}) logger::get_logger(name)->set_level(logger::trace);
  }
  ~TaskTest() override {
    // The loggers are looked up by name and not owned by the fixture, so without this the trace
    // level would carry over into later tests.
    for (const char* name : {"ScheduledTask", "TaskScheduler"}) logger::get_logger(name)->set_level(logger::info);
  }
  // Fixture members outlive the locals of a test body, so a scheduler or task declared there can
  // still log and record while it is being destroyed.
  LineCapture capture;
  Runs runs;
};

}  // namespace

// ---- ScheduledTask

TEST_F(TaskTest, ATaskWithoutItsCallablesNeverStarts) {
  const struct {
    // One missing callable is enough to prevent the start, whichever of the two it is; the third
    // case lacks both.
    bool action, onDone;
  } cases[] = {{false, true}, {true, false}, {false, false}};
  for (const auto& c : cases) {
    bool done = false;
    ScheduledTask task(0, c.action ? runs.recorder("ran") : ScheduledTask::Action(),
                       c.onDone ? ScheduledTask::DoneCallback([&](const std::string&) { done = true; })
                                : ScheduledTask::DoneCallback(),
                       kSecond);
    task.start();
    EXPECT_TRUE(capture.hasLineEndingWith("Will not start task: " + task.getId() + " because callback is missing"));
    task.stop();  // no worker: returns at once
    // The delay is 0, so a task that had started by mistake would have fired well within this
    // time.
    std::this_thread::sleep_for(kSecond);
    EXPECT_EQ(runs.count(), 0u);
    EXPECT_FALSE(done);
  }
}

TEST_F(TaskTest, AFiredTaskRunsItsActionOnAThreadOfItsOwnThenReportsItsId) {
  Latch reported;
  std::string reportedId;
  std::thread::id workerThread;
  ScheduledTask task(2, runs.recorder("ran"), [&](const std::string& id) {
    reportedId = id;
    workerThread = std::this_thread::get_id();
    // Opened last, because the test thread reads reportedId and workerThread without a lock as
    // soon as wait() returns.
    reported.open();
  }, kSecond);
  const auto started = Clock::now();
  task.start();
  reported.wait();
  task.stop();  // after firing: returns once the worker has reported
  EXPECT_EQ(reportedId, task.getId());
  // The action runs on a different thread from the one that reports, so the report can arrive
  // before the run is recorded; hence the polling.
  ASSERT_TRUE(pollUntil([&] { return runs.count() == 1; }));
  const TaskRun run = runs.run(0);
  // The start time was taken before start(), so the full 2 x 50 ms must lie between the two
  // stamps. Only a lower bound is asserted, as a busy machine may run the action late.
  EXPECT_GE(run.at - started, 2 * kSecond);
  EXPECT_NE(run.thread, std::this_thread::get_id());
  EXPECT_NE(run.thread, workerThread);
  EXPECT_NE(workerThread, std::this_thread::get_id());

  // A delay of 0 fires at once; every task has its own id.
  Latch zero;
  // With a second stretched to an hour, 0 x 1 h is still no wait, while a delay wrongly raised to
  // 1 would block the test here.
  ScheduledTask immediate(0, [] {}, [&](const std::string&) { zero.open(); }, std::chrono::hours(1));
  immediate.start();
  zero.wait();
  EXPECT_NE(immediate.getId(), task.getId());
}

TEST_F(TaskTest, AStoppedTaskNeverFires) {
  // Stopped during the wait, and stopped right after start, before the worker may have begun to wait.
  for (bool waitFirst : {true, false}) {
    // The exit line carries no task id, so the one from the first pass would otherwise satisfy the
    // check in the second.
    capture.clear();
    bool done = false;
    ScheduledTask task(kNever, runs.recorder("ran"), [&](const std::string&) { done = true; }, kSecond);
    const auto started = Clock::now();
    task.start();
    if (waitFirst) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    task.stop();
    // The full wait would be 3600 x 50 ms = 180 s, so a bound of 10 s clearly tells an interrupted
    // wait from a finished one.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(capture.hasLineEndingWith("Stopping task: " + task.getId()));
    EXPECT_TRUE(capture.hasLineEndingWith("Received quit signal. ScheduledTask thread exited."));
    EXPECT_FALSE(done);
  }
  EXPECT_EQ(runs.count(), 0u);
}

TEST_F(TaskTest, StopOnTheWorkerItselfIsRefused) {
  Latch reported;
  std::shared_ptr<ScheduledTask> task;
  std::error_code refusal;
  Latch created;
  // The callback captures the pointer variable by reference, so the task holds no ownership of
  // itself and the reset at the end really destroys it. With a delay of 0 the callback may run
  // before this assignment is done, which is another reason for it to wait on created.
  task = std::make_shared<ScheduledTask>(0, [] {}, [&](const std::string&) {
    created.wait();
    try {
      task->stop();
    } catch (const std::system_error& e) {
      refusal = e.code();
    }
    reported.open();
  }, kSecond);
  task->start();
  created.open();  // the worker reads its own thread handle only after start has stored it
  reported.wait();
  // This is the code std::thread gives when a thread tries to join itself. It is kept in a
  // variable and compared here, on the test thread.
  EXPECT_EQ(refusal, std::errc::resource_deadlock_would_occur);
  task.reset();  // joins the worker from here
}

// ---- TaskScheduler

TEST_F(TaskTest, ADelayOfZeroIsRaisedToOneSecond) {
  TaskScheduler scheduler(kSecond);
  EXPECT_EQ(scheduler.getModuleName(), "TaskScheduler");
  scheduler.initialize();
  scheduler.start();
  const auto started = Clock::now();
  const std::string id = scheduler.scheduleTask(0, runs.recorder("zero"));
  // The length of a UUID text: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(linesContaining(capture, "Task delay is 0 which is too small. Setting delay to \"1\" seconds"), 1u);
  EXPECT_TRUE(capture.hasLineEndingWith("[TaskScheduler-WARN] Task delay is 0 which is too small. Setting delay to \"1\" seconds"));
  ASSERT_TRUE(pollUntil([&] { return runs.count() == 1; }));
  EXPECT_GE(runs.run(0).at - started, kSecond);
  EXPECT_NE(runs.run(0).thread, std::this_thread::get_id());

  // Once fired, the task leaves the table; cancelling it then changes nothing.
  ASSERT_TRUE(pollUntil([&] { return !scheduler.hasTask(id); }));
  scheduler.cancelTask(id);
  scheduler.cancelTask("");
  EXPECT_EQ(runs.count(), 1u);
}

TEST_F(TaskTest, TasksRunInTheOrderOfTheirDelays) {
  TaskScheduler scheduler(kSecond);
  scheduler.start();
  const auto started = Clock::now();
  // The longer delay is scheduled first, so the expected order cannot come from the order of the
  // calls. The two scheduling methods are mixed on purpose of the check: both must hand out
  // distinct ids and honour the delays.
  const std::string later = scheduler.scheduleTask(2, runs.recorder("two"));
  const std::string sooner = scheduler.schedule(1, runs.recorder("one"));
  EXPECT_NE(later, sooner);
  ASSERT_TRUE(pollUntil([&] { return runs.count() == 2; }));
  EXPECT_EQ(runs.order(), (std::vector<std::string>{"one", "two"}));
  EXPECT_GE(runs.run(1).at - started, 2 * kSecond);
  // A delay of 1 is the smallest that is accepted without the warning.
  EXPECT_FALSE(capture.hasLineContaining("too small"));
}

TEST_F(TaskTest, ACancelledTaskNeverRuns) {
  TaskScheduler scheduler(kSecond);
  scheduler.start();
  const std::string id = scheduler.scheduleTask(1, runs.recorder("cancelled"));
  const std::string kept = scheduler.scheduleTask(3, runs.recorder("kept"));
  EXPECT_TRUE(scheduler.hasTask(id));
  scheduler.cancel(id);
  // Returned only after the task's timer thread had ended.
  EXPECT_EQ(linesContaining(capture, "Received quit signal. ScheduledTask thread exited."), 1u);
  EXPECT_FALSE(scheduler.hasTask(id));
  // The kept task is due at 150 ms and the cancelled one was due at 50 ms, so once the kept one
  // has run, a cancellation without effect would show up in the order.
  ASSERT_TRUE(pollUntil([&] { return runs.count() == 1; }));
  EXPECT_EQ(runs.order(), (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(pollUntil([&] { return !scheduler.hasTask(kept); }));
}

TEST_F(TaskTest, StopIsFinalAndJoinsEveryPendingTask) {
  TaskScheduler scheduler(kSecond);
  scheduler.start();
  for (int i = 0; i < 3; ++i) scheduler.scheduleTask(kNever, runs.recorder("pending"));
  scheduler.stop();
  // Counted without polling: stop() must not return before all three workers have written their
  // exit line.
  EXPECT_EQ(linesContaining(capture, "Received quit signal. ScheduledTask thread exited."), 3u);

  // An empty id is how a caller learns that the task was refused.
  EXPECT_EQ(scheduler.scheduleTask(0, runs.recorder("after stop")), "");
  EXPECT_TRUE(capture.hasLineEndingWith("[TaskScheduler-INFO] Will not start task because app is trying to shut down"));
  EXPECT_FALSE(capture.hasLineContaining("too small"));  // refused before the delay was looked at
  scheduler.stop();
  EXPECT_TRUE(capture.hasLineEndingWith("[TaskScheduler-TRACE] already stopped"));
  scheduler.start();  // stop is final: nothing is subscribed again
  std::this_thread::sleep_for(2 * kSecond);
  EXPECT_EQ(runs.count(), 0u);
}

// A task refused because the application is stopping (the next poll or retry of a call that the stop
// ended) is the normal end of that work: an info line, no warning or error. While the scheduler runs,
// its warning about a delay of 0 stays.
TEST_F(TaskTest, ATaskRefusedAtShutdownIsNoFaultWhileARunningSchedulersWarningStays) {
  const struct {
    const char* name;
    bool stopped;
    std::uint32_t delay;
    logger::level level;  // the level of the one line scheduleTask writes
    const char* line;
  } cases[] = {
      {"running, delay 0", false, 0, logger::warning, "Task delay is 0 which is too small"},
      {"stopped, delay 0", true, 0, logger::info, "Will not start task because app is trying to shut down"},
      {"stopped, a retry's delay", true, 30, logger::info, "Will not start task because app is trying to shut down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskScheduler scheduler(kSecond);
    scheduler.start();
    if (c.stopped) scheduler.stop();
    // Drops the lines written by start and stop, so that what follows is judged on the
    // scheduleTask call.
    capture.clear();
    const std::string id = scheduler.scheduleTask(c.delay, runs.recorder(c.name));
    EXPECT_EQ(id.empty(), c.stopped);
    const auto lines = capture.lines();
    const auto levels = capture.levels();
    std::size_t found = 0, faults = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(c.line) != std::string::npos) {
        ++found;
        EXPECT_EQ(levels[i], c.level) << lines[i];
      }
      // The comparison adds 1 for a warning or an error and 0 for other levels, over all captured
      // lines and not just the expected one.
      faults += levels[i] == logger::warning || levels[i] == logger::error;
    }
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(faults, c.level == logger::warning ? 1u : 0u);
    scheduler.cancel(id);
  }
}

TEST_F(TaskTest, BeforeStartATaskFiresButStaysUntilCancelled) {
  TaskScheduler scheduler(kSecond);
  const std::string id = scheduler.scheduleTask(1, runs.recorder("early"));
  ASSERT_TRUE(pollUntil([&] { return runs.count() == 1; }));
  // Leaves time for a removal that should not happen; in a started scheduler the entry disappears
  // soon after the run.
  std::this_thread::sleep_for(kSecond);
  EXPECT_TRUE(scheduler.hasTask(id));
  scheduler.cancelTask(id);
  EXPECT_FALSE(scheduler.hasTask(id));
}

TEST_F(TaskTest, AnEmptyFunctionIsKeptButNeverFires) {
  TaskScheduler scheduler(kSecond);
  scheduler.start();
  // Unlike a refusal after stop, this returns a real id and makes a table entry. As the task never
  // fires, nothing but a cancel removes it here.
  const std::string id = scheduler.scheduleTask(1, std::function<void()>());
  EXPECT_TRUE(capture.hasLineEndingWith("Will not start task: " + id + " because callback is missing"));
  std::this_thread::sleep_for(2 * kSecond);
  EXPECT_TRUE(scheduler.hasTask(id));
  scheduler.cancelTask(id);
  EXPECT_FALSE(scheduler.hasTask(id));
}

TEST_F(TaskTest, TaskFunctionsMayScheduleAndAThrowingOneIsLogged) {
  TaskScheduler scheduler(kSecond);
  scheduler.start();
  scheduler.scheduleTask(1, [&] {
    // Scheduling from inside a running task function would hang if the scheduler held a lock
    // across the call that scheduleTask also needs. The nested task is queued before the throw and
    // must survive it.
    scheduler.scheduleTask(1, runs.recorder("nested"));
    throw std::runtime_error("bad task");
  });
  ASSERT_TRUE(pollUntil([&] { return runs.count() == 1; }));
  EXPECT_TRUE(pollUntil([&] { return capture.hasLineContaining("ended with exception: bad task"); }));
}

TEST_F(TaskTest, DestroyingTheSchedulerStopsItsTasks) {
  auto scheduler = std::make_unique<TaskScheduler>(kSecond);
  scheduler->start();
  scheduler->scheduleTask(1, runs.recorder("never"));
  scheduler.reset();
  // Twice the task's delay, so a timer that outlived the scheduler would have fired by now.
  std::this_thread::sleep_for(2 * kSecond);
  EXPECT_EQ(runs.count(), 0u);
}
