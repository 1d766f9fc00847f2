#pragma once
// BaseTMPIEventBus: the module side shared by the transfer bus and the system bus.
//
// initialize starts the process-wide AsyncTaskPool with one worker unless it runs already (the other
// bus started it) and installs this bus's exception handler, which logs "TMPI exception: <what>" for a
// delivery that threw; the worker goes on with the next delivery. stop marks the bus stopped (every
// later publish on it is dropped silently), stops the pool after it has run every queued delivery,
// and removes the exception handler. The pool is shared and not counted: the first bus to stop stops
// it for every list of the process. A bus is not restarted. The destructor repeats stop.
//
// stop must not run on the pool's own worker (the pool cannot join itself).

#include <atomic>
#include <string>

#include "logging/Logger.h"
#include "modules/base/IProcessModule.h"

class BaseTMPIEventBus : public IProcessModule {
 public:
  BaseTMPIEventBus();
  ~BaseTMPIEventBus() override;
  BaseTMPIEventBus(const BaseTMPIEventBus&) = delete;
  BaseTMPIEventBus& operator=(const BaseTMPIEventBus&) = delete;

  std::string getModuleName() override { return "TMPIEventBusBase"; }
  void initialize() override;
  void start() override {}
  void stop() override;
  void cleanup() override {}

 protected:
  bool stopped() const { return stopped_.load(); }

 private:
  void stopBus(const std::string& name);
  void onTaskException();

  std::atomic<bool> stopped_{false};
  LoggerPtr log_;
};
