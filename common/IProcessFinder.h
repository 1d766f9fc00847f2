#pragma once
// Whether a program runs, and which processes run it. A program is named by its file name, such as
// "TessarinClient.exe", compared without regard to letter case.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/FilePath.h"

namespace logger {
class logger;
}

class IProcessFinder {
 public:
  IProcessFinder();
  virtual ~IProcessFinder();

  virtual bool isRunning(const fileops::FilePath& name) = 0;
  virtual std::vector<std::uint32_t> findProcessIds(const fileops::FilePath& name) = 0;

 protected:
  const std::shared_ptr<logger::logger>& log() const { return log_; }

 private:
  std::shared_ptr<logger::logger> log_;
};

// A new WinProcessFinder.
std::shared_ptr<IProcessFinder> makeWinProcessFinder();
