#pragma once
// The definition of the auto-launch task: a fixed Task Scheduler 2.0 task definition (XML, 1705
// characters) in which registration puts the repetition interval and the launcher's path. The task
// runs daily from a fixed start, repeats every interval for a whole day (so around the clock), runs as
// the interactive user with least privilege, ignores a new start while an instance runs, and starts the
// launcher with "--checkRunning".

#include <string>

// The fixed text, with the interval "PT15M" and the command "%APPDATA%\Tessarin\TessarinApp.exe".
const std::string& autoLaunchTaskTemplate();

// The fixed text with `interval` ("PT<minutes>M") and `exePath` in place of its interval and command,
// both escaped as XML element text.
std::string autoLaunchTaskDefinition(const std::string& interval, const std::string& exePath);
