#pragma once
// The console's stop requests (Ctrl-C, a termination request): SIGINT and SIGTERM are blocked in the
// constructing thread, and in every thread it starts later, and a thread of this object waits for
// them and calls the handler for each, on that thread. Construct it first in main, before any other
// thread exists. The destructor ends and joins the waiting thread; the signals stay blocked.
// Programs started with exec inherit the blocked mask: the process launchers reset it in the child.

#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Replaces the handler; an empty one ignores the requests.
  void setHandler(std::function<void(int signal)> handler);

 private:
  void waitLoop();

  std::mutex mutex_;
  std::function<void(int)> handler_;
  std::thread thread_;
};

}  // namespace platform
