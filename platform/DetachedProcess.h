#pragma once
// Starting a program as a process of its own that the caller never waits for.

#include <string>
#include <vector>

namespace platform {

// Starts `program` with `arguments` as its whole argv (argv[0] included) in a new session, detached
// from the caller: the caller's children are not involved (double fork), standard input and output go
// to /dev/null, no other descriptor is inherited, and signal dispositions and the mask are reset. The
// environment and current folder are the caller's. Returns 0 once the program runs, or the errno of the
// failed step (the exec errno comes back through a close-on-exec pipe).
int startDetachedProcess(const std::string& program, const std::vector<std::string>& arguments);

// The same for the program file open at `programFd` (read-only; the caller keeps and closes it): the
// file that runs is that descriptor's, whatever its path names meanwhile. A script ("#!") is handed to
// its interpreter as /dev/fd/<n>, the one descriptor it inherits; any other program inherits none.
int startDetachedProcessFromFile(int programFd, const std::vector<std::string>& arguments);

}  // namespace platform
