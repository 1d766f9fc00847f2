/*
 * Exercises HotFolderGenerator in two ways. The table test calls a bare generator directly and
 * compares offered batches, log lines and pending files. The remaining tests start a pipeline
 * built from a fake monitor, a recording scheduler and a real listener that is told its file
 * system type, then feed it through the monitor's signal pool or through connectivity messages.
 * Monitor and listener write to one shared journal, so a test can compare the order of starts and
 * stops across both. Broadcasts and messages are handled asynchronously, so tests poll or wait on
 * a latch before they check results.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileEvent.h"
#include "autodelivery/FileMonitor.h"
#include "autodelivery/HotFolderGenerator.h"
#include "autodelivery/WinNetworkFolderListener.h"
#include "config/JsonConfig.h"
#include "modules/EventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "tests/autodelivery/FakeFileMonitor.h"
#include "tests/autodelivery/RecordingTaskScheduler.h"
#include "tests/support/EventJournal.h"
#include "tests/support/Latch.h"
#include "tests/support/LineCapture.h"
#include "tests/support/PollUntil.h"
#include "tests/support/TempFolder.h"

namespace {

using FileList = HotFolderGenerator::FileList;
using Names = std::vector<std::string>;
using SignalPool = HotFolderGenerator::SignalPool;

// Puts each name under "/up/", so "a" becomes "/up/a". The prefix is fixed and does not follow the
// folder a test watches.
FileList files(const Names& names) {
  FileList list;
  for (const auto& name : names) list.emplace_back("/up/" + name);
  return list;
}

// Undoes files(): substr(4) drops the four characters of "/up/", so "/up/a" gives "a". A path
// shorter than four characters would make substr throw, so pass only paths built with that prefix.
Names names(const FileList& list) {
  Names result;
  for (const auto& file : list) result.push_back(file.getUtf8String().substr(4));
  return result;
}

// The real listener with a file system of the test's choice, noting its listen and stop.
class NotedListener : public WinNetworkFolderListener {
 public:
  // The type lookup ignores the path and returns the given number, so no real mount is needed. The
  // number is captured by value because the lookup is kept beyond this constructor's parameters.
  // The base is built before journal_ is bound, so the lookup must not use the journal.
  NotedListener(const fileops::FilePath& folder, SignalPool pool, std::uint32_t fileSystem, EventJournal& journal)
      : WinNetworkFolderListener(folder, std::move(pool),
                                 [fileSystem](const std::string&) { return std::optional<std::uint32_t>(fileSystem); }),
        journal_(journal) {}
  // The entry is written before the real check runs and once per call. The tests compare the whole
  // journal, so an extra call would show up as a second "listener listen".
  bool isNetworkFolder() override {
    journal_.add("listener listen");
    return WinNetworkFolderListener::isNetworkFolder();
  }
  void stop() override {
    journal_.add("listener stop");
    WinNetworkFolderListener::stop();
  }

 private:
  // Held by reference, so the journal must outlive the listener.
  EventJournal& journal_;
};

// The transfer callback: answers in turn (then true), and keeps each batch with its flag.
struct RecordingCallback {
  struct Call {
    Names batch;
    bool newFiles;
    // Lets EXPECT_EQ compare whole vectors of calls, so order, batch contents and flag must all
    // match.
    bool operator==(const Call& other) const { return batch == other.batch && newFiles == other.newFiles; }
  };
  // Consumed from the front, one per call. With {false} the first batch is refused and the second,
  // finding the queue empty, is accepted.
  std::deque<bool> answers;
  std::vector<Call> calls;
  std::mutex mutex;

  // The returned function captures this object, so it must not be called after the recorder is
  // gone. It copies the names and leaves the generator's list as it is.
  HotFolderGenerator::TransferCallback function() {
    return [this](FileList& batch, bool newFiles) {
      std::lock_guard<std::mutex> lock(mutex);
      // Recorded before the answer is chosen, so refused batches appear in calls too.
      calls.push_back({names(batch), newFiles});
      if (answers.empty()) return true;
      const bool answer = answers.front();
      answers.pop_front();
      return answer;
    };
  }
};

// The generator's own lines, without their prefix.
Names generatorLines(const LineCapture& capture) {
  Names result;
  const std::string tag = "[HotFolderGenerator-";
  for (const auto& line : capture.lines()) {
    const auto at = line.find(tag);
    if (at == std::string::npos) continue;
    result.push_back(line.substr(line.find("] ", at) + 2));
  }
  return result;
}

// File system type numbers as Linux statfs reports them. The first makes the listener act on
// connectivity messages, the second makes it ignore them.
constexpr std::uint32_t kNfs = 0x6969, kTmpfs = 0x01021994;

class HotFolderGeneratorTest : public ::testing::Test {
 protected:
  // The services are registered before a test creates a generator. The registry gets plain
  // pointers, and the fixture keeps ownership. Trace level lets the generator's lines through
  // whatever their level, which the exact comparisons of log lines depend on.
  HotFolderGeneratorTest() {
    config = std::make_unique<JsonConfig>(fileops::FilePath(configFolder.write("TessarinClient.json", "{}")));
    config->load();
    ServiceContainer::registerInstance<IJsonConfig>(config.get());
    ServiceContainer::registerInstance<IEventNotifier>(&notifier);
    logger::get_logger("HotFolderGenerator")->set_level(logger::trace);
  }
  // The generator goes first, while the services, scheduler and callback it uses still exist. Left
  // to member order, callback would be destroyed before it, being declared later. The registry is
  // emptied before the objects it points to are destroyed.
  ~HotFolderGeneratorTest() override {
    generator.reset();
    ServiceContainer::clear();
  }

  // A generator whose monitor is a fake and whose listener sees the given file system.
  void makeGenerator(std::uint32_t fileSystem = kNfs) {
    HotFolderGenerator::Stages stages;
    stages.tasks = &tasks;
    // Runs once per start, so monitors[0] belongs to the first pipeline and monitors[1] to its
    // replacement. Keeping the pointer lets a test reach a pool whose pipeline has already been
    // stopped.
    stages.makeMonitor = [this](const SignalPool& pool) {
      auto made = std::make_shared<FakeFileMonitor>(pool, journal);
      monitors.push_back(made);
      return made;
    };
    // The file system number is captured by value because this function runs later, when
    // monitoring starts, after makeGenerator has returned.
    stages.makeListener = [this, fileSystem](const fileops::FilePath& folder, const SignalPool& pool) {
      return std::make_shared<NotedListener>(folder, pool, fileSystem, journal);
    };
    generator = std::make_unique<HotFolderGenerator>(stages);
  }
  // Does not wait for the handlers. A caller has to poll for the effect, or wait for a later
  // message to arrive.
  void report(bool connected) {
    UserCommandMessage message(NETWORK_CONNECTIVITY_CHANGED);
    message.setBoolValue("networkisconnected", connected);
    notifier.publish(message);
  }

  TempFolder configFolder;
  std::unique_ptr<JsonConfig> config;
  EventNotifier notifier;
  RecordingTaskScheduler tasks;
  EventJournal journal;
  std::vector<std::shared_ptr<FakeFileMonitor>> monitors;
  std::unique_ptr<HotFolderGenerator> generator;
  RecordingCallback callback;
};

// The log lines expected for a batch, one per file in order: "a" gives File: "/up/a" with the
// quotes. The prefix must match the one in files().
Names fileLines(const Names& batch) {
  Names lines;
  for (const auto& name : batch) lines.push_back("File: \"/up/" + name + "\"");
  return lines;
}

// Joins expected lines in order: one heading, fileLines of two names and one closing line make
// four entries.
Names concat(std::initializer_list<Names> parts) {
  Names all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(HotFolderGeneratorTest, BatchesOfReadyFiles) {
  Names ten;
  for (int n = 0; n < 10; ++n) ten.push_back("f" + std::to_string(n));
  using Call = RecordingCallback::Call;
  struct Case {
    const char* name;
    bool withCallback;
    std::deque<bool> answers;
    std::function<void(HotFolderGenerator&)> run;
    // The expected offers in order, each with the flag the callback received.
    std::vector<Call> calls;
    Names lines;
    // What the generator must still hold after the run, in order.
    Names pending;
  };
  const Case cases[] = {
      {"ten ready files", true, {}, [&](HotFolderGenerator& g) { g.onFilesReady(files(ten)); },
       {{ten, true}},
       concat({{"Detected 10 new files for transfer."}, fileLines(ten), {"Attempting to transfer 10 files."}}),
       {}},
      {"refused, then held files first", true, {false},
       [](HotFolderGenerator& g) {
         g.onFilesReady(files({"a", "b"}));
         // The refused "a" and "b" are still pending, so "c" joins behind them and the second
         // offer carries all three. The answers have run out by then, so it is accepted and
         // nothing stays pending.
         g.onFilesReady(files({"c"}));
       },
       {{{"a", "b"}, true}, {{"a", "b", "c"}, true}},
       concat({{"Detected 2 new files for transfer."}, fileLines({"a", "b"}), {"Attempting to transfer 2 files."},
               {"Waiting for previous transfer to finish before transferring 2 files."},
               {"Detected 1 new files for transfer."}, fileLines({"c"}), {"Attempting to transfer 3 files."}}),
       {}},
      {"a driver offer sends what was refused", true, {false},
       [](HotFolderGenerator& g) {
         g.onFilesReady(files({"a"}));
         // The argument reaches the callback as its flag, whereas onFilesReady offers with true.
         // That is why the same file is expected once with each value.
         g.transferReadyFiles(false);
       },
       {{{"a"}, true}, {{"a"}, false}},
       concat({{"Detected 1 new files for transfer."}, fileLines({"a"}), {"Attempting to transfer 1 files."},
               {"Waiting for previous transfer to finish before transferring 1 files."},
               {"Attempting to transfer 1 files."}}),
       {}},
      {"deferred: a driver offer does nothing", true, {false},
       [](HotFolderGenerator& g) {
         g.onFilesReady(files({"a"}));
         g.setDeferred(true);
         // Makes no call and logs no line, so "a" is still pending at the end.
         g.transferReadyFiles(false);
       },
       {{{"a"}, true}},
       concat({{"Detected 1 new files for transfer."}, fileLines({"a"}), {"Attempting to transfer 1 files."},
               {"Waiting for previous transfer to finish before transferring 1 files."}}),
       {"a"}},
      {"deferred: a new file offers everything pending", true, {false},
       [](HotFolderGenerator& g) {
         g.onFilesReady(files({"a"}));
         g.setDeferred(true);
         // Deferral holds back transferReadyFiles(false) but not the offer made for newly ready
         // files, and that offer takes the earlier "a" along.
         g.onFilesReady(files({"b"}));
       },
       {{{"a"}, true}, {{"a", "b"}, true}},
       concat({{"Detected 1 new files for transfer."}, fileLines({"a"}), {"Attempting to transfer 1 files."},
               {"Waiting for previous transfer to finish before transferring 1 files."},
               {"Detected 1 new files for transfer."}, fileLines({"b"}), {"Attempting to transfer 2 files."}}),
       {}},
      {"an offer with nothing pending", true, {}, [](HotFolderGenerator& g) { g.transferReadyFiles(false); }, {}, {}, {}},
      {"no callback", false, {}, [](HotFolderGenerator& g) { g.onFilesReady(files({"a"})); }, {},
       concat({{"Detected 1 new files for transfer."}, fileLines({"a"}), {"Transfer callback is not set"}}), {"a"}},
      {"a file reported again while pending is pending once", true, {false, false},
       [](HotFolderGenerator& g) {
         // The detection lines count the list as reported, three entries, while the offer holds
         // two because the repeated "a" is dropped. In the next call only "c" is new, giving "a",
         // "b", "c". Both offers are refused, so all three stay pending.
         g.onFilesReady(files({"a", "b", "a"}));
         g.onFilesReady(files({"b", "c"}));
       },
       {{{"a", "b"}, true}, {{"a", "b", "c"}, true}},
       concat({{"Detected 3 new files for transfer."}, fileLines({"a", "b", "a"}), {"Attempting to transfer 2 files."},
               {"Waiting for previous transfer to finish before transferring 2 files."},
               {"Detected 2 new files for transfer."}, fileLines({"b", "c"}), {"Attempting to transfer 3 files."},
               {"Waiting for previous transfer to finish before transferring 3 files."}}),
       {"a", "b", "c"}},
      {"a batch handed back goes in front", true, {false},
       [](HotFolderGenerator& g) {
         g.onFilesReady(files({"a"}));
         // Only queues and logs; the next line makes the offer. "a" is already pending and also in
         // the returned batch, so it is kept once, in the batch's order: "x", "y", "a".
         g.requeue(files({"x", "y", "a"}));
         g.transferReadyFiles(false);
       },
       {{{"a"}, true}, {{"x", "y", "a"}, false}},
       concat({{"Detected 1 new files for transfer."}, fileLines({"a"}), {"Attempting to transfer 1 files."},
               {"Waiting for previous transfer to finish before transferring 1 files."},
               {"Transfer of 3 files did not complete. They are offered again with the next transfer."},
               {"Attempting to transfer 3 files."}}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh generator for each case, so pending files and deferral do not carry over. Monitoring
    // is never started, so the calls run without a pipeline.
    HotFolderGenerator g;
    RecordingCallback recording;
    // Copied because the callback consumes its answers while the case is const.
    recording.answers = c.answers;
    if (c.withCallback) g.setTransferCallback(recording.function());
    LineCapture capture;
    c.run(g);
    EXPECT_EQ(recording.calls, c.calls);
    EXPECT_EQ(generatorLines(capture), c.lines);
    EXPECT_EQ(names(g.pendingFiles()), c.pending);
  }
}

TEST_F(HotFolderGeneratorTest, StartBuildsThePipelineAndStopTakesItDownInOrder) {
  makeGenerator();
  generator->setTransferCallback(callback.function());
  LineCapture capture;
  generator->startMonitoring("/up");
  EXPECT_TRUE(capture.hasLineEndingWith("Started upload monitor successfully"));
  ASSERT_EQ(monitors.size(), 1u);
  // A handle of the test's own, so that it can still broadcast after the generator has stopped.
  const SignalPool pool = monitors[0]->pool();

  // A ready list of the readiness checks reaches the callback.
  pool->broadcast(HotFolderGenerator::kReadySignal, files({"a"}));
  // The ready list is handled on another thread, so the record is read under the callback's mutex.
  ASSERT_TRUE(pollUntil([&] {
    std::lock_guard<std::mutex> lock(callback.mutex);
    return callback.calls.size() == 1;
  }));
  // The coalescing window of a raw change is scheduled on the given scheduler.
  pool->broadcast(1, FileEventList{FileEvent{fileops::FilePath("/up/b"), 1}});
  ASSERT_TRUE(pollUntil([&] { return tasks.pendingCount() == 1; }));

  generator->stop();
  EXPECT_EQ(journal.entries(), (Names{"monitor start /up", "listener listen", "monitor stop", "listener stop"}));
  // The one task cancelled is the window scheduled above, which was still pending when stop ran.
  EXPECT_EQ(tasks.cancelledCount(), 1u);
  // A stage still running after stop: its ready list offers nothing.
  pool->broadcast(HotFolderGenerator::kReadySignal, files({"late"}));
  pool->clear();
  std::lock_guard<std::mutex> lock(callback.mutex);
  EXPECT_EQ(callback.calls.size(), 1u);
}

TEST_F(HotFolderGeneratorTest, SecondStartReplacesThePipelineAndKeepsTheCallback) {
  makeGenerator();
  generator->setTransferCallback(callback.function());
  generator->startMonitoring("/up");
  generator->startMonitoring("/other");
  EXPECT_EQ(journal.entries(), (Names{"monitor start /up", "listener listen", "monitor stop", "listener stop",
                                      "monitor start /other", "listener listen"}));
  // The replaced pool broadcasts first. If it were still connected, "old-pool" would appear in the
  // record, which must hold just the batch from the new pool.
  monitors[0]->pool()->broadcast(HotFolderGenerator::kReadySignal, files({"old-pool"}));
  monitors[1]->pool()->broadcast(HotFolderGenerator::kReadySignal, files({"a"}));
  ASSERT_TRUE(pollUntil([&] {
    std::lock_guard<std::mutex> lock(callback.mutex);
    return callback.calls.size() == 1;
  }));
  generator->stop();
  std::lock_guard<std::mutex> lock(callback.mutex);
  EXPECT_EQ(callback.calls, (std::vector<RecordingCallback::Call>{{{"a"}, true}}));
}

TEST_F(HotFolderGeneratorTest, NetworkLostAndBackStopsAndResumesTheMonitorAndKeepsPendingFiles) {
  makeGenerator(kNfs);
  generator->startMonitoring("/mnt/share/up");
  generator->onFilesReady(files({"pending"}));  // no callback yet: it stays pending
  LineCapture capture;
  report(false);
  // Start leaves two entries and the stop adds the third. Waiting for it before reporting the
  // connection back keeps the two changes apart; the resume is then the fourth.
  ASSERT_TRUE(pollUntil([&] { return journal.entries().size() == 3; }));
  report(true);
  ASSERT_TRUE(pollUntil([&] { return journal.entries().size() == 4; }));
  // There is no "listener stop" here: the listener keeps running while the network is away, since
  // it has to hear that it is back.
  EXPECT_EQ(journal.entries(), (Names{"monitor start /mnt/share/up", "listener listen", "monitor stop",
                                      "monitor resume /mnt/share/up"}));
  EXPECT_TRUE(capture.hasLineEndingWith("Network disconnected: stopping file monitor"));
  EXPECT_TRUE(capture.hasLineEndingWith("Network connected: re-starting file monitor"));
  EXPECT_EQ(names(generator->pendingFiles()), Names{"pending"});
  generator->stop();
}

TEST_F(HotFolderGeneratorTest, ALocalFolderIgnoresConnectivity) {
  makeGenerator(kTmpfs);
  generator->startMonitoring("/up");
  report(false);
  report(true);
  // The notifier has delivered both once a later command has reached its handler.
  Latch delivered;
  // Subscribed before QUIT is published, so the latch cannot miss it. The handler refers to the
  // local latch, and the wait below keeps the latch alive until it has been opened.
  notifier.subscribe(QUIT, [&](UserCommandMessage&) { delivered.open(); });
  notifier.publish(UserCommandMessage(QUIT));
  delivered.wait();
  generator->stop();
  // The single "monitor stop" comes from generator->stop(). Had the listener acted on the reports,
  // a further stop and a "monitor resume" would be listed.
  EXPECT_EQ(journal.entries(), (Names{"monitor start /up", "listener listen", "monitor stop", "listener stop"}));
}

}  // namespace
