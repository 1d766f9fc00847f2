#pragma once
// UserAppStateMachine: the process module of the user process that holds the desktop application's
// state and announces each change as the user command "App State changed" (1) with the payload value
// "appstate" = the new state's name, on the registered IEventNotifier. Registered in the
// ServiceContainer under its own type; the user interface reads the state through it.
//
// States: 0 "initializing" (a new module), 1 "pausing", 2 "paused", 3 "resuming", 4 "resumed",
// 5 "active"; any other number is taken too and has the empty name. No transition is refused.
//
// - setState(state): nothing when the state is already `state`. Otherwise the event notifier is
//   looked up first: when none is registered the container's lookup error is raised and the state is
//   left as it was, so no change goes unannounced. Then the state changes and the command is
//   published. Changes are serialised by a mutex, so announcements leave in the order of the changes.
// - getState: the current state, read atomically without the mutex (the old or the new value while
//   a change runs).
// - stateToString(state): the name of that number; it does not read the module's state.
// - The phases do nothing and never fail; the state survives stop and cleanup.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "modules/base/IProcessModule.h"

namespace logger {
class logger;
}

class UserAppStateMachine : public IProcessModule {
 public:
  UserAppStateMachine();
  ~UserAppStateMachine() override;

  std::string getModuleName() override;
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override;

  std::int32_t getState() const;
  void setState(std::int32_t state);
  std::string stateToString(std::int32_t state) const;

 private:
  std::atomic<std::int32_t> state_{0};
  std::shared_ptr<logger::logger> log_;  // the module writes no lines
  std::mutex mutex_;
};
