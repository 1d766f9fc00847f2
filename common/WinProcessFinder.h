#pragma once
#include <map>
#include <string>

#include "common/IProcessFinder.h"

// Finds processes through the system's process table. Processes whose program file cannot be read
// (those of other users, kernel threads) are invisible to it.
class WinProcessFinder : public IProcessFinder {
 public:
  // True when at least one process runs the program.
  bool isRunning(const fileops::FilePath& name) override;
  // The ids, ascending, of every process whose program file has the file name `name`, letter case
  // ignored; a path that merely contains the name does not count. Throws std::runtime_error
  // "Could not enum processes" when the process table cannot be read.
  std::vector<std::uint32_t> findProcessIds(const fileops::FilePath& name) override;

  // For each id whose program file can be read: the full path of that file, lower-cased.
  std::map<std::uint32_t, std::string> getProcessImageNames(const std::vector<std::uint32_t>& ids);

  // Whether `imagePath` is the path of a program file called `name` (both UTF-8), letter case ignored.
  static bool imageHasName(const std::string& imagePath, const std::string& name);
};
