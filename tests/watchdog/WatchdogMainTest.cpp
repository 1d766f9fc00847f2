// The watchdog's main routine in this process: a socket library that does not start is an error of the
// routine once the log runs (one error line, the application not run, exit code 0).
#include <gtest/gtest.h>

#include <string>

#include "tests/client/ClientProcess.h"
#include "tests/watchdog/StandInClient.h"
#include "watchdog/WatchdogMain.h"

namespace {

TEST(WatchdogMain, AFailedSocketStartUpEndsTheProgramWithOneErrorLineAndExitZero) {
  watchdog_test::LinkFolder folder;
  folder.folder.write("TessarinClient.json", "{\"log-level\": \"debug\"}");
  WatchdogMainHooks hooks;
  hooks.startSockets = [] { return 10091; };
  hooks.executableFolder = [&] { return fileops::FilePath(folder.folder.path()); };
  EXPECT_EQ(watchdogMain(hooks), 0);
  const std::string log = client_test::readFile(folder.folder.file("Logs/TessarinWatchdog.log"));
  EXPECT_NE(log.find("[Main-ERROR] Shutting down with error: Unable to use Windows sockets. WASStartup failed with "
                     "error: 10091\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Main-INFO] Exiting TessarinWatchdog\n"), std::string::npos);
  EXPECT_EQ(log.find("Detected executable path"), std::string::npos);  // the application was never run
  EXPECT_EQ(log.find("Start connection to TessarinClient"), std::string::npos);
}

}  // namespace
