#pragma once
// The running processes as /proc shows them: ids, the paths of their program files and their users.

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

// The real user id of process `pid` (the first number of the "Uid:" line of /proc/<pid>/status): the
// user who runs it. Returns 0 and sets `uid`, or the errno (ENOENT for ended ones, EINVAL when the
// line cannot be read).
int processUserId(std::uint32_t pid, std::uint32_t& uid);

// The real user id of the calling process.
std::uint32_t currentUserId();

}  // namespace platform
