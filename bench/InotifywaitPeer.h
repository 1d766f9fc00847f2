#pragma once
// `inotifywait -m -r` (inotify-tools) as the peer of the folder-watching benchmarks: started on a
// folder, it prints one line per event into a pipe that a thread of this program reads and hands, with
// its arrival time, to the benchmark's handler. Its processor time is the process's and the reading
// thread's (the kernel's per-task run time), so that it counts the way from the kernel to a handler as
// ours does.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace bench {

// Run time of a thread or process so far, from its schedstat file.
inline std::int64_t runNs(const std::string& schedstat) {
  std::ifstream in(schedstat);
  long long ns = 0;
  in >> ns;
  return ns;
}

// Steady-clock time in nanoseconds.
inline std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class InotifywaitPeer {
 public:
  // Called on the reading thread with the event's full path, its event names ("CLOSE_WRITE,CLOSE")
  // and the line's arrival time (steadyNowNs).
  using LineHandler = std::function<void(const std::string& path, const char* events, std::int64_t atNs)>;

  ~InotifywaitPeer() { stop(); }

  // Returns once the peer has established its watches.
  void start(const std::string& root, LineHandler handler) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const char* argv[] = {"inotifywait", "-m", "-r", "-e", "create,delete,modify,close_write,moved_from,moved_to",
                          "--format", "%w%f %e", root.c_str(), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "inotifywait", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) throw std::runtime_error("cannot start inotifywait (install inotify-tools)");
    std::FILE* messages = ::fdopen(err[0], "r");
    char line[512];
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, messages)) ready = std::strstr(line, "Watches established") != nullptr;
    std::fclose(messages);
    if (!ready) throw std::runtime_error("inotifywait did not establish its watches");
    readerTask_ = 0;
    reader_ = std::thread([this, handler = std::move(handler), fd = out[0]] {
      readerTask_ = ::gettid();
      std::FILE* events = ::fdopen(fd, "r");
      char text[4096];
      while (std::fgets(text, sizeof text, events)) {
        const std::int64_t at = steadyNowNs();
        char* blank = std::strrchr(text, ' ');
        if (!blank) continue;
        handler(std::string(text, blank), blank + 1, at);
      }
      std::fclose(events);
    });
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    reader_.join();
  }

  // The peer's processor time so far: its process and the thread that reads its lines.
  std::int64_t cpuNs() const {
    while (readerTask_.load() == 0) std::this_thread::yield();
    return runNs("/proc/" + std::to_string(pid_) + "/schedstat") +
           runNs("/proc/self/task/" + std::to_string(readerTask_.load()) + "/schedstat");
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<pid_t> readerTask_{0};
};

}  // namespace bench
