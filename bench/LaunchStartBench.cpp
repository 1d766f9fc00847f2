// Launch to programs started: the launcher's run (launcherMain, in this process) from its start to the
// moment it has started the third of the application's programs, in a fresh application folder, alone
// and beside another process that keeps the disk busy with writes it never flushes (as a download
// does). Two kinds of launch:
//   "plain launch": the first one after an install linked the exclusion lists of the old layout
//     ("Manifest" with lists and "Manifest/temp"), which the launcher moves before it starts the programs;
//   "commit": the installer's --commit=fullExeInstall of a first install (URL scheme, shortcuts, the
//     install report, the task).
// The programs are not really started: the run's process manipulator notes the moment of each start
// (what is measured is the launcher's own work before them). Each kind prints its rounds, then the
// median and the maximum, alone and with the writer, and the megabytes the writer wrote during the
// launch (256 MiB lay unflushed when it began).
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTESSARIN_BENCH=ON -DTESSARIN_TESTS=ON
//   cmake --build build-bench --target bench_LaunchStartBench
//   build-bench/bench/bench_LaunchStartBench [rounds]      (5 of each kind by default)

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/IProcessFinder.h"
#include "common/IProcessManipulator.h"
#include "launcher/LauncherMain.h"
#include "platform/CommandLine.h"
#include "platform/RegistryStore.h"
#include "platform/TaskSchedulerStore.h"
#include "platform/Utf16Codec.h"
#include "tests/support/RecordingReporter.h"
#include "tests/support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Notes when the third program is started; starts nothing.
class NotingManipulator : public IProcessManipulator {
 public:
  void terminate(const fileops::FilePath&) override {}
  void launchApp(const std::string&) override {}
  void launchWatchdog() override { note(); }
  void launchUser() override { note(); }
  void launchClient() override { note(); }
  int started = 0;
  Clock::time_point third{};

 private:
  void note() {
    if (++started == 3) third = Clock::now();
  }
};

class NothingRuns : public IProcessFinder {
 public:
  bool isRunning(const fileops::FilePath&) override { return false; }
  std::vector<std::uint32_t> findProcessIds(const fileops::FilePath&) override { return {}; }
};

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Writes 1 MiB blocks into files beside the application folders, never flushing them, until ended;
// the count of blocks goes to `blocks` (shared memory) after each one.
pid_t startUnflushedWriter(const std::string& folder, std::atomic<long>* blocks) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::vector<char> block(1 << 20, 'w');
  for (int file = 0;; file = (file + 1) % 4) {
    const std::string path = folder + "/unflushed-" + std::to_string(file) + ".bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(1);
    for (int i = 0; i < 512; ++i) {  // 512 MiB a file, then the next one (the oldest is rewritten)
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) ::_exit(1);
      blocks->fetch_add(1);
    }
    ::close(fd);
  }
}

// One launch in a fresh application folder; the milliseconds from the start to the third program's start.
// `beforeLaunch` runs after the folder is made and on disk, just before the launch.
double launchOnce(const TempFolder& root, int round, bool commit, const std::function<void()>& beforeLaunch) {
  const std::string app = root.file("app-" + std::to_string(round) + (commit ? "-commit" : "-plain"));
  const std::string home = app + "-home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  ::setenv("TESSARIN_REGISTRY_FILE", (home + "/registry.json").c_str(), 1);
  ::setenv("TESSARIN_KEY_FILE", (home + "/installation.keys").c_str(), 1);
  fs::create_directories(home + "/run");
  fs::permissions(home + "/run", fs::perms::owner_all);
  ProgramNames names;
  names.app = "BenchApp.exe";
  names.client = "BenchClient.exe";
  names.user = "BenchUser.exe";
  names.watchdog = "BenchWatchdog.exe";
  for (const std::string& program : {names.app, names.client, names.user, names.watchdog})
    write(app + "/" + program, "#!/bin/sh\n");
  write(app + "/TessarinClient.json", "{\"api-port\": 9, \"analytics-url\": \"http://127.0.0.1:9/a\"}\n");
  if (!commit) {
    // The old layout: 40 lists of some 60 kB and the working files of "temp".
    const std::string entry = "   {\"name\": \"folder/file.bin\", \"size\": \"4096\", \"type\": \"F\"},\n";
    std::string list = "[\n";
    while (list.size() < 60000) list += entry;
    list += "   {}\n]\n";
    for (int i = 0; i < 40; ++i) write(app + "/Manifest/ad-" + std::to_string(i) + ".json", list);
    for (int i = 0; i < 10; ++i) write(app + "/Manifest/temp/transfer-" + std::to_string(i) + ".json", list);
  }
  ::sync();  // the folder made is on disk before the launch: only the launch's own writes are measured

  auto manipulator = std::make_shared<NotingManipulator>();
  LauncherMainHooks hooks;
  hooks.executableFolder = [app] { return fileops::FilePath(app); };
  hooks.programs = names;
  hooks.reporter = std::make_shared<RecordingReporter>();
  hooks.processManipulator = manipulator;
  hooks.processFinder = std::make_shared<NothingRuns>();
  const std::string registry = home + "/registry.json";
  hooks.taskStore = [registry] { return platform::TaskSchedulerStore(platform::RegistryStore(registry)); };
  const std::vector<std::string> arguments =
      commit ? std::vector<std::string>{"--commit=fullExeInstall"} : std::vector<std::string>{};
  if (beforeLaunch) beforeLaunch();
  const Clock::time_point start = Clock::now();
  launcherMain(platform::utf8ToUtf16(platform::joinCommandLineArguments(arguments)), hooks);
  if (!commit && !fs::exists(app + "/Exclusion/ad-0.json"))
    std::printf("      round %d: the exclusion lists were not moved\n", round);
  if (manipulator->started < 3) {
    std::printf("      round %d: the launch started %d programs\n", round, manipulator->started);
    return -1;
  }
  return std::chrono::duration<double, std::milli>(manipulator->third - start).count();
}

void summary(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  std::printf("  %-40s median %8.1f ms   max %8.1f ms\n", what, ms[ms.size() / 2], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  TempFolder root;
  auto* blocks = static_cast<std::atomic<long>*>(
      ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (blocks) std::atomic<long>(0);
  double load[3] = {};
  if (::getloadavg(load, 3) > 0) std::printf("load average before: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  for (const bool commit : {false, true}) {
    std::vector<double> alone, beside;
    std::printf("%s\n", commit ? "commit (first install)" : "plain launch (exclusion lists moved)");
    for (int round = 0; round < rounds; ++round) {
      alone.push_back(launchOnce(root, 2 * round, commit, nullptr));
      const std::string writes = root.file("writes");
      fs::create_directories(writes);
      blocks->store(0);
      pid_t writer = -1;
      long before = 0;
      beside.push_back(launchOnce(root, 2 * round + 1, commit, [&] {
        writer = startUnflushedWriter(writes, blocks);
        while (blocks->load() < 256) ::usleep(1000);  // 256 MiB unflushed before the launch starts
        before = blocks->load();
      }));
      const long during = blocks->load() - before;
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
      fs::remove_all(writes);
      std::printf("    round %d: alone %8.1f ms, beside the writer %8.1f ms (it wrote %ld MiB during the launch)\n", round,
                  alone.back(), beside.back(), during);
    }
    summary("alone", alone);
    summary("beside an unflushed writer", beside);
  }
  if (::getloadavg(load, 3) > 0) std::printf("load average after: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
