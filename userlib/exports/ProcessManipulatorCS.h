#pragma once
// ProcessManipulatorCS: how the desktop user interface ends the transfer client or the watchdog (for
// instance before an update). Each call finds the AppPathConfigurator module in the ServiceContainer
// (missing: std::out_of_range "invalid map<K, T> key"), and ends every running process of that
// program (WinProcessManipulator::terminate over the application folder), waiting for each. The
// program names are the application's own, or those of TESSARIN_PROGRAM_NAMES when it is set
// (programNamesFromEnvironment). A process that cannot be opened, ended or waited for stops the call
// with that error (std::runtime_error); the ones ended before it stay ended. None running: nothing
// happens. An object holds nothing.

class ProcessManipulatorCS {
 public:
  static void terminateTessarinWatchdogProcess();
  static void terminateTessarinClientProcess();
};
