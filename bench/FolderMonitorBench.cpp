// The folder change monitor against `inotifywait -m -r` (inotify-tools) on the same tree in the same
// run: 100 folders, into which a writer puts 10,000 new small files as fast as it can (each created,
// written once, closed: three events per file on both sides), then 200 more one at a time.
//
// Measured per side and round, from the writer's clock readings and the receiver's arrival times:
//   - events per second of the watcher's processor time over the burst: 30,000 events over the time
//     its threads ran (the kernel's per-thread run time): what it could take at most. One writer
//     cannot outrun either side, so the wall-clock rate of the burst, printed beside it, is the
//     writer's;
//   - latency from a file's close to its list (for the peer, to its CLOSE_WRITE line): the median
//     over the burst, and the median over the files written one at a time.
// Ours is the monitor with one handler on signal 1 of its pool (the handler runs on the signal's
// worker, as in the pipeline); the peer prints one line per event into a pipe that a thread of this
// program reads. Each side's time is that of the watcher and of the thread that gets its events (the
// signal's worker, the pipe's reader), so both count the way from the kernel to a handler. Only
// one of the two watches at a time; each is started before and stopped after its timed part, and the
// files of a round are removed while neither watches. Ratios: ours over the peer's for events per
// second, the peer's over ours for latency (above 1.0 we are faster), median of 5 rounds, the two
// sides alternating which goes first.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON && cmake --build build-bench
//   build-bench/bench/bench_FolderMonitorBench

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileEvent.h"
#include "autodelivery/WinFolderEventMonitor.h"
#include "bench/InotifywaitPeer.h"
#include "bench/PeerRatio.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kBurstFiles = kFolders * kFilesPerFolder;
constexpr int kSingleFiles = 200;
constexpr int kEventsPerFile = 3;
constexpr auto kDeadline = std::chrono::seconds(60);

using bench::runNs;
std::int64_t nowNs() { return bench::steadyNowNs(); }

// The files of one round and when each one's close was written and seen.
struct Round {
  std::vector<std::string> paths;
  std::unordered_map<std::string, int> index;
  std::vector<std::int64_t> closedNs;
  std::unique_ptr<std::atomic<std::int64_t>[]> seenNs;
  std::atomic<int> seen{0};

  Round(const fs::path& root, int number) {
    const int count = kBurstFiles + kSingleFiles;
    for (int n = 0; n < count; ++n) {
      const std::string path = (root / ("d" + std::to_string(n % kFolders)) /
                                ("r" + std::to_string(number) + "-f" + std::to_string(n) + ".dat"))
                                   .string();
      index.emplace(path, n);
      paths.push_back(path);
    }
    closedNs.assign(count, 0);
    seenNs.reset(new std::atomic<std::int64_t>[count]);
    for (int n = 0; n < count; ++n) seenNs[n] = 0;
  }
  void closeSeen(int n, std::int64_t at) {
    std::int64_t none = 0;
    if (seenNs[n].compare_exchange_strong(none, at)) seen.fetch_add(1);
  }
  void write(int n) {
    static const std::string content(100, 'x');
    const int fd = ::open(paths[n].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      throw std::runtime_error("cannot write " + paths[n]);
    ::close(fd);
    closedNs[n] = nowNs();
  }
  void waitSeen(int count, const char* side) {
    const auto end = Clock::now() + kDeadline;
    while (seen.load() < count) {
      if (Clock::now() > end) throw std::runtime_error(std::string(side) + ": events missing after 60 s");
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
};

struct Result {
  double eventsPerCpuSecond;
  double eventsPerSecond;
  double burstLatencyMs;
  double singleLatencyMs;
};

// What a side does around the timed part: start watching the round's tree, stop again.
struct Watcher {
  virtual ~Watcher() = default;
  virtual void start(Round& round) = 0;
  virtual void stop() = 0;
  // The watcher's run time so far.
  virtual std::int64_t cpuNs() const = 0;
};

Result measure(Watcher& watcher, Round& round, const char* side) {
  watcher.start(round);
  const std::int64_t cpuBefore = watcher.cpuNs();
  const std::int64_t startNs = nowNs();
  for (int n = 0; n < kBurstFiles; ++n) round.write(n);
  round.waitSeen(kBurstFiles, side);
  const std::int64_t cpu = watcher.cpuNs() - cpuBefore;
  std::int64_t lastNs = 0;
  std::vector<double> burst;
  for (int n = 0; n < kBurstFiles; ++n) {
    lastNs = std::max<std::int64_t>(lastNs, round.seenNs[n]);
    burst.push_back((round.seenNs[n] - round.closedNs[n]) / 1e6);
  }
  std::vector<double> single;
  for (int n = kBurstFiles; n < kBurstFiles + kSingleFiles; ++n) {
    round.write(n);
    round.waitSeen(n + 1, side);
    single.push_back((round.seenNs[n] - round.closedNs[n]) / 1e6);
  }
  watcher.stop();
  constexpr double events = kBurstFiles * kEventsPerFile;
  return {events / (cpu / 1e9), events / ((lastNs - startNs) / 1e9), bench::median(burst), bench::median(single)};
}

class OurMonitor : public Watcher {
 public:
  explicit OurMonitor(fs::path root) : root_(std::move(root)) {}
  void start(Round& round) override {
    pool_ = std::make_shared<ts::ptl::BroadcastSignalPool>();
    // A file's second code 3 is its close (the first is its write).
    modifies_.assign(round.paths.size(), 0);
    pool_->connect(FileMonitor::kChangeSignal, [this, &round](const FileEventList& events) {
      const std::int64_t at = nowNs();
      for (const auto& event : events) {
        if (event.code == 0) overflowed_ = true;
        if (event.code != 3) continue;
        const auto found = round.index.find(event.path.getUtf8String());
        if (found != round.index.end() && ++modifies_[found->second] == 2) round.closeSeen(found->second, at);
      }
    });
    monitor_ = std::make_unique<WinFolderEventMonitor>(pool_);
    if (!monitor_->start(root_.string())) throw std::runtime_error("the monitor did not start");
  }
  void stop() override {
    monitor_->stop();
    pool_->clear();
    if (overflowed_) std::printf("  (our monitor saw the kernel's queue overflow)\n");
    overflowed_ = false;
  }
  // Every thread of this process but the writer's: the monitor's and the signal's worker.
  std::int64_t cpuNs() const override {
    std::int64_t total = 0;
    const std::string self = std::to_string(::gettid());
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
      if (task.path().filename() != self) total += runNs((task.path() / "schedstat").string());
    return total;
  }

 private:
  const fs::path root_;
  std::shared_ptr<ts::ptl::BroadcastSignalPool> pool_;
  std::unique_ptr<WinFolderEventMonitor> monitor_;
  std::vector<int> modifies_;  // touched by the signal's one worker only
  bool overflowed_ = false;
};

class Inotifywait : public Watcher {
 public:
  explicit Inotifywait(fs::path root) : root_(std::move(root)) {}
  void start(Round& round) override {
    peer_.start(root_.string(), [&round](const std::string& path, const char* events, std::int64_t at) {
      if (!std::strstr(events, "CLOSE_WRITE")) return;
      const auto found = round.index.find(path);
      if (found != round.index.end()) round.closeSeen(found->second, at);
    });
  }
  void stop() override { peer_.stop(); }
  std::int64_t cpuNs() const override { return peer_.cpuNs(); }

 private:
  const fs::path root_;
  bench::InotifywaitPeer peer_;
};

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / ("tessarin-monitor-bench-" + std::to_string(::getpid()));
  const fs::path root = base / "tree";
  for (int folder = 0; folder < kFolders; ++folder) fs::create_directories(root / ("d" + std::to_string(folder)));
  std::printf("%d folders, %d new files in a burst, then %d one at a time; 5 rounds\n", kFolders, kBurstFiles,
              kSingleFiles);
  std::printf("ratio = ours / the peer's for events per processor second, the peer's / ours for latency\n");

  OurMonitor ours(root);
  Inotifywait peer(root);
  std::vector<double> capacity[2], rate[2], burst[2], single[2], capacityRatio, burstRatio, singleRatio;
  for (int number = 0; number < 5; ++number) {
    Result results[2];
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (turn == 0) == (number % 2 == 0) ? 0 : 1;
      Round round(root, number * 2 + side);
      results[side] = side == 0 ? measure(ours, round, "ours") : measure(peer, round, "inotifywait");
      for (const auto& path : round.paths) fs::remove(path);
    }
    for (int side = 0; side < 2; ++side) {
      capacity[side].push_back(results[side].eventsPerCpuSecond);
      rate[side].push_back(results[side].eventsPerSecond);
      burst[side].push_back(results[side].burstLatencyMs);
      single[side].push_back(results[side].singleLatencyMs);
    }
    capacityRatio.push_back(results[0].eventsPerCpuSecond / results[1].eventsPerCpuSecond);
    burstRatio.push_back(results[1].burstLatencyMs / results[0].burstLatencyMs);
    singleRatio.push_back(results[1].singleLatencyMs / results[0].singleLatencyMs);
    for (int side = 0; side < 2; ++side)
      std::printf("round %d %-12s %9.0f events per processor second, burst %7.0f events/s, close to list"
                  " %7.3f ms (burst) %7.3f ms (single)\n",
                  number + 1, side == 0 ? "ours" : "inotifywait", results[side].eventsPerCpuSecond,
                  results[side].eventsPerSecond, results[side].burstLatencyMs, results[side].singleLatencyMs);
    std::fflush(stdout);
  }
  std::printf("%-44s ours %9.0f /s  peer %9.0f /s  ratio %.2f\n", "events per processor second vs inotifywait",
              bench::median(capacity[0]), bench::median(capacity[1]), bench::median(capacityRatio));
  std::printf("%-44s ours %9.0f /s  peer %9.0f /s  (the writer's pace)\n", "burst events per second vs inotifywait",
              bench::median(rate[0]), bench::median(rate[1]));
  std::printf("%-44s ours %9.3f ms peer %9.3f ms ratio %.2f\n", "burst close-to-list latency vs inotifywait",
              bench::median(burst[0]), bench::median(burst[1]), bench::median(burstRatio));
  std::printf("%-44s ours %9.3f ms peer %9.3f ms ratio %.2f\n", "single close-to-list latency vs inotifywait",
              bench::median(single[0]), bench::median(single[1]), bench::median(singleRatio));
  fs::remove_all(base);
  return 0;
}
