#pragma once
// ProcessManipulatorCS: how the desktop user interface ends the transfer client or the watchdog. No
// state of its own: each call finds the AppPathConfigurator module in the ServiceContainer (missing:
// std::out_of_range "invalid map<K, T> key") and terminates, through the process manipulator of its
// application folder (the folder of the running program while the registered one is empty), every
// process of that installation's program: this user's, whose program file is that folder's file of
// the program's name (the application's own names; TESSARIN_PROGRAM_NAMES only in a program with the
// test hooks). Another installation's or another user's program of that name is left alone. None
// running is no error; the first process that cannot be ended throws std::runtime_error and the rest
// are left.

class ProcessManipulatorCS {
 public:
  static void terminateTessarinWatchdogProcess();
  static void terminateTessarinClientProcess();
};
