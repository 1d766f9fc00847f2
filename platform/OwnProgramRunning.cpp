/*
 * Compares the program's resolved path with the image path of each process of the current user,
 * and stops at the first match.
 */
#include "platform/OwnProgramRunning.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/ProcessList.h"

namespace platform {

bool isOwnProgramRunning(const std::string& programPath) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(programPath.c_str(), nullptr), &std::free);
  if (!real) return false;
  const std::string program = real.get();
  std::vector<std::uint32_t> ids;
  // An unreadable process list gives the same answer as no match.
  if (listProcessIds(ids) != 0) return false;
  const std::uint32_t self = currentUserId();
  for (const std::uint32_t id : ids) {
    std::uint32_t uid = 0;
    // A process may end after the listing; a failed query passes over that one process, not the
    // whole search.
    if (processUserId(id, uid) != 0 || uid != self) continue;
    std::string image;
    if (processImagePath(id, image) == 0 && image == program) return true;
  }
  return false;
}

}  // namespace platform
