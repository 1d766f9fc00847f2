#pragma once
// A program under test started as a child of the test (by absolute path, no shell), its standard
// output read line by line through a pipe, its standard error kept in a file when one is named
// (else dropped), standard input /dev/null. The test ends it by its process id: stop() sends a signal
// and waits for the exit; the destructor kills a child that still runs (SIGKILL) and reaps it. The
// limits only bound a failing test: a passing one returns as soon as the line or the exit is there.
//
//   SpawnedProgram services(TESSARIN_STANDIN_SERVICES, {"--ca", ca, "--journals", journals});
//   const std::string ports = services.readLine();
//   EXPECT_EQ(services.stop(SIGTERM), 0);

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

class SpawnedProgram {
 public:
  SpawnedProgram(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& errorFile = "") {
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string error = errorFile.empty() ? std::string("/dev/null") : errorFile;
    posix_spawn_file_actions_addopen(&actions, 2, error.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    output_ = out[0];
  }
  ~SpawnedProgram() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      reap(0);
    }
    if (output_ >= 0) ::close(output_);
  }
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output without its line feed; empty at the end of the output or after
  // the limit.
  std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto lineEnd = pending_.find('\n');
      if (lineEnd != std::string::npos) {
        std::string line = pending_.substr(0, lineEnd);
        pending_.erase(0, lineEnd + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (output_ < 0 || left.count() <= 0) return std::string();
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::string();
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Sends `signal` and waits for the exit; the exit code, -1 when a signal ended the program, -2 when it
  // was still running at the limit (it is then killed).
  int stop(int signal = SIGTERM, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0 || exited_) return status();
    ::kill(pid_, signal);
    return waitForExit(limit);
  }
  // Waits for the exit without a signal; the same results.
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return -2;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exited_ && std::chrono::steady_clock::now() < end) {
      if (!reap(WNOHANG)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      reap(0);
      return -2;
    }
    return status();
  }

 private:
  bool reap(int options) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, options);
    if (done != pid_) return false;
    exited_ = true;
    status_ = status;
    return true;
  }
  int status() const { return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
  bool exited_ = false;
  int status_ = 0;
};
