#pragma once
// The running processes as /proc shows them: ids and the paths of their program files.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The ids of all processes, ascending. Returns 0, or the errno when /proc cannot be listed.
int listProcessIds(std::vector<std::uint32_t>& ids);

// The full path of the program file that process `pid` runs (/proc/<pid>/exe), without the
// " (deleted)" mark of a program file removed since it started. Returns 0 and sets `path`, or the
// errno (EACCES for processes of other users, ENOENT for ended ones and kernel threads).
int processImagePath(std::uint32_t pid, std::string& path);

}  // namespace platform
