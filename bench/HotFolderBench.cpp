// The watched upload pipeline against `inotifywait -m -r` (inotify-tools) in the same run: `cp -r`
// copies 10,000 files of 4 KiB (100 folders of 100) into a watched folder.
//
// Ours is the whole pipeline of HotFolderGenerator (monitor, coalescing window, readiness checks,
// batching) on the real task scheduler, down to a transfer callback that keeps what it is offered (a
// folder offered whole covers the files below it). The pipeline waits by design: the coalescing window
// (min-event-interval, 2 s) and the readiness check one second after each window's list. Measured per
// round:
//   - beyond the waits: from the last window's list (signal 2) plus the one-second check until the
//     callback holds all 10,000 files: the time the pipeline itself takes;
//   - after the copy: from the end of `cp -r` until the callback holds them all, waits included;
//   - processor seconds of every thread of the pipeline (this process but its main thread) from the
//     copy's start until all are offered.
// The peer prints one line per event; its time is from the end of `cp -r` until it printed the last
// file's CLOSE_WRITE, its processor time that of the process and of the thread that reads its lines.
// Only one of the two watches at a time. Each round copies into a fresh folder and removes it while
// neither watches; its 100 folders are made before either side starts watching, so that each sees
// every file from its creation on (inotifywait watches a folder that appears only once it has seen
// it, and misses what comes first). Ratios, the median of 5 rounds: the peer's processor time over
// ours, and the peer's time after the copy over our time beyond the waits (above 1.0 we are faster
// or cheaper). The peer only reports events, so it has seen the last close by the time `cp` returns;
// our time beyond the waits is the checking of every file (its size twice, its real path, an open
// test), which the peer does not do.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON -DTESSARIN_TESTS=ON
//   cmake --build build-bench --target bench_HotFolderBench && build-bench/bench/bench_HotFolderBench

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileEvent.h"
#include "autodelivery/HotFolderGenerator.h"
#include "autodelivery/WinFolderEventMonitor.h"
#include "bench/InotifywaitPeer.h"
#include "bench/PeerRatio.h"
#include "config/JsonConfig.h"
#include "modules/EventNotifier.h"
#include "modules/TaskScheduler.h"
#include "modules/base/ServiceContainer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr std::int64_t kCheckDelayNs = 1000000000;  // the readiness check, one second after a list
constexpr auto kDeadline = std::chrono::seconds(120);

std::int64_t cpuNs(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto ns = [](const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Copies the source's folders and files into the destination's folders, which exist already.
void copyTree(const fs::path& source, const fs::path& destination) {
  const std::string command = "cp -r '" + source.string() + "/.' '" + destination.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The files one round copies, and which of them a side has seen.
class Round {
 public:
  // Makes the destination's folders: each side watches them from its start (the peer would miss the
  // first files of a folder that appears, as it watches a new folder only once it has seen it).
  explicit Round(const fs::path& destination) : destination_(destination.string()) {
    for (int folder = 0; folder < kFolders; ++folder) fs::create_directories(destination / ("d" + std::to_string(folder)));
    for (int folder = 0; folder < kFolders; ++folder)
      for (int file = 0; file < kFilesPerFolder; ++file)
        paths_.push_back(destination_ + "/d" + std::to_string(folder) + "/f" + std::to_string(file) + ".dat");
    std::sort(paths_.begin(), paths_.end());
    for (std::size_t n = 0; n < paths_.size(); ++n) index_.emplace(paths_[n], n);
    seen_.assign(paths_.size(), false);
  }

  // A path offered or reported: a file of the round, or a folder that stands for the files below it.
  void cover(const std::string& path, std::int64_t atNs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(path);
    if (found != index_.end()) {
      mark(found->second, atNs);
      return;
    }
    const std::string prefix = path + "/";
    for (auto at = std::lower_bound(paths_.begin(), paths_.end(), prefix);
         at != paths_.end() && at->compare(0, prefix.size(), prefix) == 0; ++at)
      mark(static_cast<std::size_t>(at - paths_.begin()), atNs);
  }
  // Waits until every file has been seen; returns when the last one was.
  std::int64_t waitAll(const char* side) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_.wait_for(lock, kDeadline, [&] { return count_ == paths_.size(); }))
      throw std::runtime_error(std::string(side) + ": files missing after 120 s");
    return lastNs_;
  }
  const std::string& destination() const { return destination_; }

 private:
  void mark(std::size_t n, std::int64_t atNs) {
    if (seen_[n]) return;
    seen_[n] = true;
    lastNs_ = std::max(lastNs_, atNs);
    if (++count_ == paths_.size()) done_.notify_all();
  }

  const std::string destination_;
  std::vector<std::string> paths_;
  std::unordered_map<std::string, std::size_t> index_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<bool> seen_;
  std::size_t count_ = 0;
  std::int64_t lastNs_ = 0;
};

struct Result {
  double afterCopyMs;
  double beyondWaitsMs;  // ours only
  double cpuSeconds;
};

Result runOurs(TaskScheduler& scheduler, const fs::path& source, const fs::path& watched, Round& round) {
  std::mutex listLock;
  std::int64_t lastListNs = 0;
  HotFolderGenerator::Stages stages;
  stages.tasks = &scheduler;
  stages.makeMonitor = [&](const HotFolderGenerator::SignalPool& pool) {
    // Beside the readiness checks: when each window's list is handed over.
    pool->connect(2, [&](const FileEventList&) {
      std::lock_guard<std::mutex> lock(listLock);
      lastListNs = bench::steadyNowNs();
    });
    return std::make_shared<WinFolderEventMonitor>(pool);
  };
  HotFolderGenerator generator(stages);
  generator.setTransferCallback([&](HotFolderGenerator::FileList& batch, bool) {
    const std::int64_t at = bench::steadyNowNs();
    for (const auto& file : batch) round.cover(file.getUtf8String(), at);
    return true;
  });
  generator.startMonitoring(watched.string());
  const std::int64_t cpuBefore = cpuNs(RUSAGE_SELF) - cpuNs(RUSAGE_THREAD);
  copyTree(source, round.destination());
  const std::int64_t copiedNs = bench::steadyNowNs();
  const std::int64_t allNs = round.waitAll("ours");
  const std::int64_t cpu = cpuNs(RUSAGE_SELF) - cpuNs(RUSAGE_THREAD) - cpuBefore;
  generator.stop();
  std::lock_guard<std::mutex> lock(listLock);
  return {(allNs - copiedNs) / 1e6, (allNs - lastListNs - kCheckDelayNs) / 1e6, cpu / 1e9};
}

Result runPeer(const fs::path& source, const fs::path& watched, Round& round) {
  bench::InotifywaitPeer peer;
  peer.start(watched.string(), [&](const std::string& path, const char* events, std::int64_t at) {
    if (std::strstr(events, "CLOSE_WRITE")) round.cover(path, at);
  });
  const std::int64_t cpuBefore = peer.cpuNs();
  copyTree(source, round.destination());
  const std::int64_t copiedNs = bench::steadyNowNs();
  const std::int64_t allNs = round.waitAll("inotifywait");
  const std::int64_t cpu = peer.cpuNs() - cpuBefore;
  peer.stop();
  return {std::max<std::int64_t>(allNs - copiedNs, 0) / 1e6, 0, cpu / 1e9};
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / ("tessarin-hotfolder-bench-" + std::to_string(::getpid()));
  const fs::path source = base / "source", watched = base / "watched";
  const std::string content(4096, 'x');
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path dir = source / ("d" + std::to_string(folder));
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file)
      std::ofstream(dir / ("f" + std::to_string(file) + ".dat"), std::ios::binary) << content;
  }
  fs::create_directories(watched);
  std::ofstream(base / "TessarinClient.json") << "{}";
  JsonConfig config{fileops::FilePath((base / "TessarinClient.json").string())};
  config.load();
  EventNotifier notifier;
  ServiceContainer::registerInstance<IJsonConfig>(&config);
  ServiceContainer::registerInstance<IEventNotifier>(&notifier);
  logger::set_line_callback([](logger::level, const std::string&) {});
  TaskScheduler scheduler;
  scheduler.start();

  std::printf("cp -r of %d files of 4 KiB in %d folders into a watched folder; 5 rounds\n", kFiles, kFolders);
  std::printf("ours: the whole upload pipeline (2 s window, 1 s readiness check); peer: inotifywait -m -r\n");
  std::vector<double> after[2], beyond, cpu[2], cpuRatio, timeRatio;
  for (int number = 0; number < 5; ++number) {
    Result results[2];
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (turn == 0) == (number % 2 == 0) ? 0 : 1;
      Round round(watched / ("r" + std::to_string(number) + "-" + std::to_string(side)));
      results[side] = side == 0 ? runOurs(scheduler, source, watched, round) : runPeer(source, watched, round);
      fs::remove_all(round.destination());
    }
    for (int side = 0; side < 2; ++side) {
      after[side].push_back(results[side].afterCopyMs);
      cpu[side].push_back(results[side].cpuSeconds);
    }
    beyond.push_back(results[0].beyondWaitsMs);
    cpuRatio.push_back(results[1].cpuSeconds / results[0].cpuSeconds);
    timeRatio.push_back(std::max(results[1].afterCopyMs, 0.001) / std::max(results[0].beyondWaitsMs, 0.001));
    std::printf("round %d  ours: %8.1f ms after the copy, %7.1f ms beyond the waits, %6.3f CPU s   "
                "inotifywait: %7.1f ms after the copy, %6.3f CPU s\n",
                number + 1, results[0].afterCopyMs, results[0].beyondWaitsMs, results[0].cpuSeconds,
                results[1].afterCopyMs, results[1].cpuSeconds);
    std::fflush(stdout);
  }
  std::printf("%-40s ours %8.1f ms  (after the copy %8.1f ms)  peer %7.1f ms  ratio %.3f\n",
              "time to all files vs inotifywait", bench::median(beyond), bench::median(after[0]),
              bench::median(after[1]), bench::median(timeRatio));
  std::printf("%-40s ours %8.3f s   peer %8.3f s   ratio %.2f\n", "processor time vs inotifywait",
              bench::median(cpu[0]), bench::median(cpu[1]), bench::median(cpuRatio));
  scheduler.stop();
  logger::set_line_callback(nullptr);
  ServiceContainer::clear();
  fs::remove_all(base);
  return 0;
}
