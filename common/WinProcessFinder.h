#pragma once
#include <map>
#include <optional>
#include <string>

#include "common/IProcessFinder.h"

// Finds processes through the system's process table. Processes whose program file cannot be read
// (those of other users, kernel threads) are invisible to it.
//
// Made for an installation folder, it finds only what that installation runs: the calling user's
// processes (real user id) whose program file lies in that folder itself (links resolved) under the
// name asked for. A program of the same name that another installation, or another user, runs is
// neither counted nor returned. Made without one (tests, diagnostics), it looks machine-wide.
class WinProcessFinder : public IProcessFinder {
 public:
  WinProcessFinder() = default;
  explicit WinProcessFinder(const fileops::FilePath& installationFolder);

  // True when at least one process runs the program.
  bool isRunning(const fileops::FilePath& name) override;
  // The ids, ascending, of every process whose program file has the file name `name`, letter case
  // ignored (and, for an installation, lies in its folder and runs as the calling user); a path that
  // merely contains the name does not count. Throws std::runtime_error "Could not enum processes" when
  // the process table cannot be read.
  std::vector<std::uint32_t> findProcessIds(const fileops::FilePath& name) override;

  // For each id whose program file can be read: the full path of that file, lower-cased.
  std::map<std::uint32_t, std::string> getProcessImageNames(const std::vector<std::uint32_t>& ids);

  // Whether `imagePath` is the path of a program file called `name` (both UTF-8), letter case ignored.
  static bool imageHasName(const std::string& imagePath, const std::string& name);
  // Whether process `id`, whose program file is `imagePath` (as read, not lower-cased), is a process of
  // the installation in `canonicalFolder` called `name`: the file lies in that folder itself, has that
  // name (letter case ignored) and the process runs as the calling user.
  static bool isInstalledProcess(std::uint32_t id, const std::string& imagePath, const std::string& canonicalFolder,
                                 const std::string& name);
  // The installation folder with its links resolved; empty when it does not exist (then nothing of it runs).
  static std::string canonicalFolder(const fileops::FilePath& folder);

 private:
  std::optional<fileops::FilePath> installation_;
};
