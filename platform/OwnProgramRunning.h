#pragma once
// Whether the calling user runs a given program file: a process whose real user is the caller's and
// whose program file (/proc/<pid>/exe) is that very file. Another user's process of the same program,
// and a process of another file that merely has the same name, never count; the answer therefore holds
// also as an unprivileged user, who cannot see other users' program files.

#include <string>

namespace platform {

// `programPath` is resolved to its real path first; a path that does not resolve counts as not running.
bool isOwnProgramRunning(const std::string& programPath);

}  // namespace platform
