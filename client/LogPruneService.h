#pragma once
// LogPruneService: one LogFilePruner on a thread of its own. start runs the pruner's loop on a new
// thread (std::system_error when it cannot be created; once per object); stop ends the loop and joins
// the thread (at once during the wait, after the current pass otherwise). stop may be called before
// start, more than once, and after the thread ended by itself; called on the service's own thread it
// throws std::system_error (resource deadlock would occur). The destructor stops the service.

#include <cstdint>
#include <thread>

#include "client/LogFilePruner.h"

namespace client {

class LogPruneService {
 public:
  LogPruneService(const fileops::FilePath& folder, std::int32_t periodSeconds, std::uint16_t retentionDays,
                  LogFilePruner::Clock clock = LogFilePruner::Clock());
  virtual ~LogPruneService();
  LogPruneService(const LogPruneService&) = delete;
  LogPruneService& operator=(const LogPruneService&) = delete;

  void start();
  void stop();

 private:
  LogFilePruner pruner_;
  std::thread thread_;
};

}  // namespace client
