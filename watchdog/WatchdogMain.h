#pragma once
// The watchdog's main routine: starts the socket library, finds the program's folder, builds the
// application object (which starts the log "<folder>/Logs/TessarinWatchdog.log"), runs it and waits
// until something asks the program to end: the application itself (a restart under way, a quit from
// the transfer client) or, when stop signals are given, Ctrl-C or a termination request, which end it
// as a quit does (nothing is started). Then it stops and destroys the application.
//
// Exit code 0 after every orderly end, also after an error once the log runs ("Shutting down with
// error: <what>"; a socket start-up that failed is such an error). An error before that (the folder
// cannot be found, the log or the configuration cannot be started) is shown in the message box
// "Tessarin Watchdog failed to handle error. <what>" and ends the program with exit code 1.
//
// Log lines of the logger "Main": "Detected executable path: <folder>", "Time to shutdown" (each exit
// request), "shutting down", "Exiting TessarinWatchdog".

#include <functional>

#include "common/FilePath.h"
#include "watchdog/WatchdogApp.h"

namespace platform {
class StopSignals;
}

struct WatchdogMainHooks {
  std::function<int()> startSockets;                    // empty: platform::startSockets
  std::function<fileops::FilePath()> executableFolder;  // empty: the running program's folder
  platform::StopSignals* stopSignals = nullptr;         // when given, a stop signal ends the program
  WatchdogApp::Options options;
  // True: options.programs is replaced by programNamesFromEnvironment() (TESSARIN_PROGRAM_NAMES) at
  // the start, as the launcher's are, so that the launcher the watchdog starts is the one installed
  // under those names; an invalid text fails the start like any other error of it.
  bool programsFromEnvironment = false;
};

int watchdogMain(const WatchdogMainHooks& hooks = WatchdogMainHooks());
