#pragma once
// The outside programs a benchmark runs beside the SDK (sshd, scp, nginx, curl): started by the
// benchmark with posix_spawn, optionally on one core, output to a log file, and stopped by their
// process id only (never by name), so nothing else on the machine is touched.

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Which core a side runs on: -1 for no pinning.
struct CorePair {
  int ours = -1;  // the client side: the SDK's transfer, scp, curl, the raw stream's sender
  int far = -1;   // the server side: the test server, sshd, nginx, the raw stream's receiver
};

// Pins the calling thread to `core` (nothing for -1); threads and processes it starts inherit it.
void pinThisThread(int core);

// The first program of `candidates` that exists and is executable, else "".
std::string findProgram(const std::vector<std::string>& candidates);

// A free TCP port on 127.0.0.1 (bound and released; the caller binds it again soon after).
int freeLoopbackPort();

// CPU seconds that a process and the children it has waited for have used (/proc/<pid>/stat); 0 when
// it is gone.
double processTreeCpuSeconds(pid_t pid);

// CPU seconds of this process (getrusage RUSAGE_SELF) and of its waited-for children (RUSAGE_CHILDREN).
double processCpuSeconds();
double childrenCpuSeconds();

class PeerProcess {
 public:
  // Starts argv[0] (a full path) with argv on `core` (-1: anywhere), stdout and stderr appended to
  // `log`. started() tells whether it runs.
  PeerProcess(const std::vector<std::string>& argv, const std::string& log, int core);
  // Stops a program still running (SIGTERM, then SIGKILL after 5 s) and collects it.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the end; the exit status (0 success), or -1 when it did not run or was signalled.
  int wait();
  void stop();

 private:
  pid_t pid_ = -1;
};

// Waits (5 s at most) until something accepts on 127.0.0.1:port while the server runs; false when it
// never did.
bool waitForListener(int port, const PeerProcess& server);

// Runs a program to its end; its exit status as PeerProcess::wait gives it.
int runProgram(const std::vector<std::string>& argv, const std::string& log, int core);

}  // namespace bench
