#pragma once
// The file names of the application's programs: the application folder holds them under these names,
// and the process helpers start them from there and look for them among the running processes by
// file name within the application folder. The defaults are the programs' own names; a test gives names
// of its own, so that whatever it starts, finds or ends is its own and no other program on the machine.

#include <string>

struct ProgramNames {
  std::string app = "TessarinApp.exe";
  std::string client = "TessarinClient.exe";
  std::string user = "TessarinUser.exe";
  std::string watchdog = "TessarinWatchdog.exe";
};

// The name of the environment variable that programs without arguments read their names from.
inline constexpr const char* kProgramNamesVariable = "TESSARIN_PROGRAM_NAMES";

// The names a program started by a test uses. In a program without the test hooks
// (platform::buildHasTestHooks: every program a build ships) always the application's own names, the
// variable unread. With them: TESSARIN_PROGRAM_NAMES, when it is set and not empty,
// holds entries "app=<name>", "client=<name>", "user=<name>", "watchdog=<name>" separated by ":",
// each at most once; the programs it leaves out keep their own names. A name is a file name (no "/",
// not empty, "." or ".."). Unset or empty: the application's own names. Throws std::runtime_error
// "TESSARIN_PROGRAM_NAMES is not valid: <why>" for any other text.
ProgramNames programNamesFromEnvironment();

// The same for the variable's text.
ProgramNames parseProgramNames(const std::string& text);
