// TessarinWatchdog.exe: the watchdog program. The command line is not read. The application's program
// names come from TESSARIN_PROGRAM_NAMES when it is set, as the launcher's do.

#include "platform/StopSignals.h"
#include "watchdog/WatchdogMain.h"

int main() {
  // Before any other thread exists, so that every thread inherits the blocked stop signals.
  platform::StopSignals stopSignals;
  WatchdogMainHooks hooks;
  hooks.stopSignals = &stopSignals;
  hooks.programsFromEnvironment = true;
  return watchdogMain(hooks);
}
