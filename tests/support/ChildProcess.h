#pragma once
// Runs functions in forked child processes and returns the text each produced, so a test can compare
// what several programs of one installation compute.
//
// Fork only from the test's own thread while no other thread of the test runs: a child forked while
// another thread holds a lock (the allocator's, the cipher library's, the logger's) inherits that lock
// held, with no owner left to release it, and hangs on its first use.
//
// TestProgramChild is for a test whose threads already run (a server, a library): it starts this
// test program again (spawned, so the child begins afresh) to run one test, told by environment
// variables what to do; the test kills it or waits for it.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Holds children back until open(), so that they start their work at the same moment.
class StartGate {
 public:
  StartGate() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~StartGate() {
    open();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // Lets every waiting child go: they see end of file once no process holds the write end.
  void open() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

  // In a child: drops the inherited write end (or the gate would never open) and waits.
  void waitInChild() const {
    if (fds_[1] >= 0) ::close(fds_[1]);
    char byte;
    while (::read(fds_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int fds_[2];
};

// One child process running `work`; result() collects what it returned (or "exception: ...").
class ChildProcess {
 public:
  // A child that has not finished by then is killed, so a hang fails the test instead of stalling it.
  static constexpr std::chrono::seconds kDeadline{120};

  explicit ChildProcess(const std::function<std::string()>& work, const StartGate* gate = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // A parent that stopped reading (its test failed) must not end this child by SIGPIPE.
      ::signal(SIGPIPE, SIG_IGN);
      if (gate) gate->waitInChild();
      std::string result;
      try {
        result = work();
      } catch (const std::exception& e) {
        result = std::string("exception: ") + e.what();
      }
      const char* p = result.data();
      std::size_t left = result.size();
      while (left > 0) {
        const ssize_t n = ::write(fds[1], p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    readFd_ = fds[0];
  }

  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    if (readFd_ >= 0) ::close(readFd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the child's end and returns its text.
  std::string result() {
    if (pid_ < 0) return "could not start the child process";
    if (readFd_ < 0) return "no child (already collected)";
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{readFd_, POLLIN, 0};
      const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) {
        ::kill(pid_, SIGKILL);
        text = "child process did not finish";
        break;
      }
      char buffer[4096];
      const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(readFd_);
    readFd_ = -1;
    reap();
    return text;
  }

 private:
  void reap() {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

  pid_t pid_ = -1;
  int readFd_ = -1;
};

inline std::string runInChildProcess(const std::function<std::string()>& work) {
  return ChildProcess(work).result();
}

// This test program started again with `--gtest_filter=<test>` and `environment` ("NAME=value"
// entries) added to this process's. The destructor kills a child still running and collects it.
class TestProgramChild {
 public:
  TestProgramChild(const std::string& test, const std::vector<std::string>& environment) {
    std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> entries = environment;
    std::vector<char*> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) variables.push_back(*entry);
    for (std::string& entry : entries) variables.push_back(entry.data());
    variables.push_back(nullptr);
    char* arguments[] = {program.data(), filter.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, arguments, variables.data()) != 0) pid_ = -1;
  }
  ~TestProgramChild() {
    kill();
    wait();
  }
  TestProgramChild(const TestProgramChild&) = delete;
  TestProgramChild& operator=(const TestProgramChild&) = delete;

  bool started() const { return pid_ > 0; }
  // Whether the child is still running (false once it ended, even before wait()).
  bool running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Waits for the child's end; its wait status, or -1 without a child.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};
