/*
 * Checks how file events are gathered into windows: the first list opens a window by scheduling a
 * delayed task, later lists join it, and the task hands everything over as one list. Lists come in
 * on signal 1 once start has been called, or directly through handlePendingEvent, and go out on
 * signal 2. The recording task scheduler replaces the clock, so a window ends when a test runs its
 * task. After stop nothing more is handed over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "autodelivery/FileEventScheduler.h"
#include "tests/autodelivery/RecordingTaskScheduler.h"
#include "tests/support/Collector.h"

namespace {

FileEvent event(const std::string& path, std::uint32_t code) { return FileEvent{fileops::FilePath(path), code}; }

// Flattens events to "path:code", such as "/up/a:1", so that a whole list can be compared at once.
std::vector<std::string> describe(const FileEventList& events) {
  std::vector<std::string> result;
  for (const FileEvent& e : events) result.push_back(e.path.getUtf8String() + ":" + std::to_string(e.code));
  return result;
}

class FileEventSchedulerTest : public ::testing::Test {
 protected:
  FileEventSchedulerTest() {
    // Connected before a test makes its scheduler, so no hand-over can be missed.
    pool->connect(2, [this](const FileEventList& events) { handedOver.add(events); });
  }
  // Waits for every delivery queued on signal 2 and ends it: what was handed over is all there is.
  std::vector<FileEventList> allHandedOver() {
    pool->remove(2);
    return handedOver.values();
  }

  std::shared_ptr<ts::ptl::BroadcastSignalPool> pool = std::make_shared<ts::ptl::BroadcastSignalPool>();
  RecordingTaskScheduler tasks;
  Collector<FileEventList> handedOver;
};

TEST_F(FileEventSchedulerTest, ListsOfOneWindowGoOutAsOneListInArrivalOrder) {
  FileEventScheduler scheduler(2, pool, tasks);
  scheduler.start();
  pool->broadcast(1, FileEventList{event("/up/a", 1), event("/up/a", 3)});
  pool->broadcast(1, FileEventList{event("/up/b", 0)});  // an overflow record passes unchanged
  pool->broadcast(1, FileEventList{event("/up/a", 4), event("/up/c", 5)});
  pool->remove(1);  // the three lists have been handled
  // Three lists but a single delay: only the first one opened a window.
  EXPECT_EQ(tasks.delays(), std::vector<std::uint32_t>{2});
  ASSERT_TRUE(tasks.runNext());
  // The hand-over is delivered by another thread; waiting here confirms the first list before the
  // second window opens.
  ASSERT_TRUE(handedOver.waitFor(1));

  // The hand-over closed the window: the next list opens another one.
  scheduler.handlePendingEvent(FileEventList{event("/up/d", 2)});
  EXPECT_EQ(tasks.delays(), (std::vector<std::uint32_t>{2, 2}));
  ASSERT_TRUE(tasks.runNext());
  const auto lists = allHandedOver();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(describe(lists[0]), (std::vector<std::string>{"/up/a:1", "/up/a:3", "/up/b:0", "/up/a:4", "/up/c:5"}));
  EXPECT_EQ(describe(lists[1]), std::vector<std::string>{"/up/d:2"});
}

TEST_F(FileEventSchedulerTest, WindowLengthIsTheIntervalAndAtLeastOneSecond) {
  // Each pair is the interval given and the delay expected: 0 and -5 are raised to 1, larger
  // values pass unchanged.
  const std::pair<std::int32_t, std::uint32_t> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {2, 2}, {7, 7}};
  for (const auto& c : cases) {
    // A fresh recorder for each case, so that its delays hold this window only.
    RecordingTaskScheduler own;
    FileEventScheduler scheduler(c.first, pool, own);
    scheduler.handlePendingEvent(FileEventList{event("/up/a", 1)});
    EXPECT_EQ(own.delays(), std::vector<std::uint32_t>{c.second}) << c.first;
  }
}

TEST_F(FileEventSchedulerTest, StopWithAnOpenWindowHandsNothingOver) {
  // Copies of the tasks, declared outside the block so that one can still be run after the
  // scheduler is destroyed.
  std::vector<RecordingTaskScheduler::Task> recorded;
  {
    FileEventScheduler scheduler(2, pool, tasks);
    scheduler.start();
    scheduler.handlePendingEvent(FileEventList{event("/up/a", 1)});
    scheduler.stop();
    EXPECT_EQ(tasks.cancelledCount(), 1u);
    scheduler.handlePendingEvent(FileEventList{event("/up/b", 1)});  // nothing after stop
    recorded = tasks.tasks();
    // A hand-over that had already started when stop ran sends nothing either.
    ASSERT_EQ(recorded.size(), 1u);
    // Runs the copy in spite of the cancellation, as if the task had been under way already.
    recorded[0].run();
  }
  recorded[0].run();  // and one that runs after the scheduler is gone touches nothing of it
  EXPECT_TRUE(allHandedOver().empty());
}

TEST_F(FileEventSchedulerTest, ARefusedWindowIsOpenedByTheNextList) {
  FileEventScheduler scheduler(2, pool, tasks);
  tasks.refuse(true);
  // No window opens, yet the event is kept: "/up/a" goes out ahead of "/up/b" in the list of the
  // next window.
  scheduler.handlePendingEvent(FileEventList{event("/up/a", 1)});
  EXPECT_TRUE(tasks.delays().empty());
  tasks.refuse(false);
  scheduler.handlePendingEvent(FileEventList{event("/up/b", 1)});
  ASSERT_TRUE(tasks.runNext());
  const auto lists = allHandedOver();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(describe(lists[0]), (std::vector<std::string>{"/up/a:1", "/up/b:1"}));
}

TEST_F(FileEventSchedulerTest, ListsArrivingDuringHandOversAreNeitherLostNorLeftWaiting) {
  FileEventScheduler scheduler(2, pool, tasks);
  constexpr int kThreads = 4, kLists = 300;
  // Counts the producers still at work; the hand-over thread keeps closing windows until it
  // reaches 0, so lists arrive before, during and after hand-overs.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kLists; ++i)
        scheduler.handlePendingEvent(FileEventList{event("/up/" + std::to_string(t), static_cast<std::uint32_t>(i))});
      --running;
    });
  std::thread handOver([&] {
    while (running.load() > 0) tasks.runNext();
  });
  for (auto& p : producers) p.join();
  handOver.join();
  // Whatever arrived last has a window of its own, and at most one is open.
  EXPECT_LE(tasks.pendingCount(), 1u);
  // Flushes the window that may have been left open when the hand-over thread ended.
  tasks.runPending();
  EXPECT_EQ(tasks.pendingCount(), 0u);

  // The file name carries the producer's number and the code its list index, so "/up/2" with code
  // 5 is the sixth list of producer 2. Order is checked within a producer only, as the threads
  // interleave freely.
  std::vector<std::vector<std::uint32_t>> seen(kThreads);
  for (const FileEventList& list : allHandedOver()) {
    // An empty list would mean that a window was open with nothing to hand over.
    EXPECT_FALSE(list.empty());
    for (const FileEvent& e : list) seen[std::stoi(e.path.getFileName())].push_back(e.code);
  }
  for (int t = 0; t < kThreads; ++t) {
    // Exactly 300 entries, running from 0 to 299 in order, rule out lost, doubled and swapped
    // lists.
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kLists)) << t;
    for (int i = 0; i < kLists; ++i) EXPECT_EQ(seen[t][i], static_cast<std::uint32_t>(i));
  }
}

}  // namespace
