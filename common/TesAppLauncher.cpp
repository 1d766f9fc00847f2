#include "common/TesAppLauncher.h"

#include "common/IProcessManipulator.h"
#include "common/ProgramNames.h"
#include "logging/Logger.h"

TesAppLauncher::TesAppLauncher(const fileops::FilePath& appFolder)
    : TesAppLauncher(makeWinProcessManipulator(appFolder)) {}

TesAppLauncher::TesAppLauncher(std::shared_ptr<IProcessManipulator> manipulator)
    : manipulator_(std::move(manipulator)),
      programs_{fileops::FilePath(ProgramNames().client), fileops::FilePath(ProgramNames().user),
                fileops::FilePath(ProgramNames().watchdog)},
      log_(logger::get_logger("TesAppLauncher")) {}

TesAppLauncher::~TesAppLauncher() = default;

void TesAppLauncher::stopAll() {
  for (const fileops::FilePath& program : programs_) manipulator_->terminate(program);
}
