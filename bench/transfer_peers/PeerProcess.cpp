/*
 * Runs child programs on chosen cores and reads the CPU time that processes have used. A
 * PeerProcess holds the child's pid from a successful spawn until waitpid has collected it, and -1
 * otherwise; wait and stop both return early on that -1, so a later stop or the destructor does
 * not signal a number the system may have given to another process. Collecting matters for the
 * figures too: the kernel adds a child's time to RUSAGE_CHILDREN only once it has been waited for.
 */
#include "bench/transfer_peers/PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {

void pinThisThread(int core) {
  if (core < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::string findProgram(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates)
    if (::access(path.c_str(), X_OK) == 0) return path;
  return "";
}

// The zero port in the address lets the kernel pick a free one, and getsockname reads back which;
// the result is -1 when either call fails.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

double processTreeCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  // Skips the parenthesis and the blank after it, so the first field read is number 3. With utime
  // 120, stime 30 and no child time, at 100 ticks per second, the result is 1.5 s.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3.. after the name: state is 3; utime, stime, cutime, cstime are 14 to 17.
  for (int number = 3; number <= 17 && fields >> field; ++number)
    if (number >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

double cpuSecondsOf(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

double processCpuSeconds() { return cpuSecondsOf(RUSAGE_SELF); }

double childrenCpuSeconds() { return cpuSecondsOf(RUSAGE_CHILDREN); }

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& log, int core) {
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The child carries these actions out in order: 2 is duplicated from 1 after 1 has become the
  // log, so both streams end up there.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child takes the spawning thread's affinity: pin this thread for the moment of the spawn.
  cpu_set_t saved;
  pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
  pinThisThread(core);
  // A failed spawn leaves the pid unspecified, so it is set back to -1 for started() to tell.
  if (::posix_spawn(&pid_, arguments[0], &actions, nullptr, arguments.data(), environ) != 0) pid_ = -1;
  pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  posix_spawn_file_actions_destroy(&actions);
}

PeerProcess::~PeerProcess() { stop(); }

int PeerProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  // A signal handler can interrupt waitpid; only that case is tried again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // With WNOHANG waitpid gives 0 while the child still runs; 500 tries 10 ms apart make up the 5 s
  // before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  wait();
}

bool waitForListener(int port, const PeerProcess& server) {
  for (int i = 0; i < 500 && server.started(); ++i) {
    // Each try takes a new socket, since the state of one whose connect failed is unspecified.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int runProgram(const std::vector<std::string>& argv, const std::string& log, int core) {
  PeerProcess process(argv, log, core);
  return process.wait();
}

}  // namespace bench
