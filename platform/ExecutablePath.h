#pragma once
#include <string>

namespace platform {

// The full path of the running program's file (/proc/self/exe). Returns 0 and sets `path`, or the
// errno of the failure and leaves `path` unchanged.
int executablePath(std::string& path);

// The target of the symbolic link `link`, however long. Returns 0 and sets `target`, or the errno of
// the failure and leaves `target` unchanged.
int readLinkTarget(const std::string& link, std::string& target);

}  // namespace platform
