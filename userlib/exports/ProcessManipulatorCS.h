#pragma once
// ProcessManipulatorCS: how the desktop user interface ends the transfer client or the watchdog. No
// state of its own: each call finds the AppPathConfigurator module in the ServiceContainer (missing:
// std::out_of_range "invalid map<K, T> key") and terminates, through the process manipulator of its
// application folder, every running process of that program's file name (the application's own
// names, or those of TESSARIN_PROGRAM_NAMES for a program started by a test). None running is no
// error; the first process that cannot be ended throws std::runtime_error and the rest are left.

class ProcessManipulatorCS {
 public:
  static void terminateTessarinWatchdogProcess();
  static void terminateTessarinClientProcess();
};
