#pragma once
// UserAppStateMachineWin: the application state as the desktop user interface reads it. No state of
// its own: each call finds the UserAppStateMachine module in the ServiceContainer (before the
// controller's initialize and after its finalize the lookup's std::out_of_range "invalid map<K, T>
// key" passes to the caller).

#include <cstdint>
#include <string>

class UserAppStateMachineWin {
 public:
  // The module's current state.
  static std::int32_t getState();
  // The name of `state` (the module's stateToString, which does not read its state).
  std::string getStateAsString(std::int32_t state) const;
};
