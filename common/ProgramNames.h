#pragma once
// The file names of the application's programs: the application folder holds them under these names,
// and the process helpers start them from there and look for them among the running processes by
// file name, machine-wide. The defaults are the programs' own names; a test gives names of its own, so
// that whatever it starts, finds or ends is its own and no other program on the machine.

#include <string>

struct ProgramNames {
  std::string app = "TessarinApp.exe";
  std::string client = "TessarinClient.exe";
  std::string user = "TessarinUser.exe";
  std::string watchdog = "TessarinWatchdog.exe";
};
