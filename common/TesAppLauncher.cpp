/*
 * Counts, ends and starts the application's processes through two collaborators: a finder that
 * tells whether a program runs, and a manipulator that ends or starts one. launchMissing directs
 * the work: it takes the count, returns when that is complete, calls stopAll when it is partial,
 * then requests the three starts. The shorter constructors delegate to the one that takes
 * everything, which also works out whether the caller is one of the programs.
 */
#include "common/TesAppLauncher.h"

#include <stdexcept>

#include "common/IProcessFinder.h"
#include "common/IProcessManipulator.h"
#include "common/WinProcessFinder.h"
#include "common/WinProcessManipulator.h"
#include "logging/Logger.h"
#include "platform/ExecutablePath.h"

namespace {

// The running program's file name; "" when it cannot be read.
std::string ownProgramFile() {
  std::string path;
  if (platform::executablePath(path) != 0) return std::string();
  return fileops::FilePath(path).getFileName();
}

}  // namespace

TesAppLauncher::TesAppLauncher(const fileops::FilePath& appFolder, const ProgramNames& names)
    : TesAppLauncher(std::make_shared<WinProcessManipulator>(appFolder, names),
                     std::make_shared<WinProcessFinder>(appFolder), names, ownProgramFile()) {}

TesAppLauncher::TesAppLauncher(std::shared_ptr<IProcessManipulator> manipulator)
    : TesAppLauncher(std::move(manipulator), makeWinProcessFinder(), ProgramNames(), ownProgramFile()) {}

TesAppLauncher::TesAppLauncher(std::shared_ptr<IProcessManipulator> manipulator,
                               std::shared_ptr<IProcessFinder> finder, const ProgramNames& names,
                               std::string ownProgram)
    : manipulator_(std::move(manipulator)),
      finder_(std::move(finder)),
      programs_{fileops::FilePath(names.client), fileops::FilePath(names.user), fileops::FilePath(names.watchdog)},
      own_(programs_.size()),
      log_(logger::get_logger("TesAppLauncher")) {
  // own_ starts at programs_.size(), an index the loops never reach, so an empty or foreign name
  // leaves nothing to put off. That initial value reads programs_, which therefore has to stay
  // declared before own_.
  for (std::size_t i = 0; i < programs_.size() && !ownProgram.empty(); ++i)
    if (WinProcessFinder::imageHasName(ownProgram, programs_[i].getUtf8String())) own_ = i;
}

TesAppLauncher::~TesAppLauncher() = default;

void TesAppLauncher::stopAll() {
  // With the user-interface process as caller own_ is 1: the loop ends 0 and 2, and the line after
  // it ends 1.
  for (std::size_t i = 0; i < programs_.size(); ++i)
    if (i != own_) manipulator_->terminate(programs_[i]);
  if (own_ < programs_.size()) manipulator_->terminate(programs_[own_]);
}

unsigned TesAppLauncher::countRunning() {
  unsigned running = 0;
  try {
    for (const fileops::FilePath& program : programs_) running += finder_->isRunning(program) ? 1 : 0;
  } catch (const std::exception& e) {
    // A failed search must not pass for a count of 0, on which launchMissing would go straight to
    // the starts.
    throw std::runtime_error(std::string("Failed to verify Tessarin App process integrity. ") + e.what());
  }
  return running;
}

void TesAppLauncher::launchMissing() {
  const unsigned running = countRunning();
  if (running == programs_.size()) {
    if (log_->is_enabled(logger::debug))
      log_->debug("TessarinClient, TessarinUser and TessarinWatchdog are already running. No need to launch them");
    return;
  }
  // With 1 or 2 running, the survivors are ended before the starts; an exception from stopAll
  // leaves before anything is started.
  if (running > 0) {
    if (log_->is_enabled(logger::warning)) log_->warning("Not all Tessarin App processes are running. Restarting");
    stopAll();
  }
  manipulator_->launchClient();
  manipulator_->launchUser();
  manipulator_->launchWatchdog();
}
