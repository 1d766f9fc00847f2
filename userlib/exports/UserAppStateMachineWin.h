#pragma once
// UserAppStateMachineWin: the application state as the desktop user interface reads it. Both
// operations find the UserAppStateMachine module in the ServiceContainer at each call: before the
// process controller has made its modules, and after it deleted them, the lookup's std::out_of_range
// "invalid map<K, T> key" reaches the caller. An object holds nothing; it exists for the user
// interface's constructor and delete.

#include <cstdint>
#include <string>

class UserAppStateMachineWin {
 public:
  // The module's current state number.
  static std::int32_t getState();
  // The name of `state` (UserAppStateMachine::stateToString: the module's own state is not read).
  static std::string getStateAsString(std::int32_t state);
};
