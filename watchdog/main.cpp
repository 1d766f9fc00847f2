// TessarinWatchdog.exe: the watchdog program. The command line is not read.

#include "platform/StopSignals.h"
#include "watchdog/WatchdogMain.h"

int main() {
  // Before any other thread exists, so that every thread inherits the blocked stop signals.
  platform::StopSignals stopSignals;
  WatchdogMainHooks hooks;
  hooks.stopSignals = &stopSignals;
  return watchdogMain(hooks);
}
