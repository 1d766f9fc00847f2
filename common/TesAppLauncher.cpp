#include "common/TesAppLauncher.h"

#include "common/IProcessManipulator.h"
#include "logging/Logger.h"

TesAppLauncher::TesAppLauncher(const fileops::FilePath& appFolder)
    : TesAppLauncher(makeWinProcessManipulator(appFolder)) {}

TesAppLauncher::TesAppLauncher(std::shared_ptr<IProcessManipulator> manipulator)
    : manipulator_(std::move(manipulator)),
      programs_{fileops::FilePath("TessarinClient.exe"), fileops::FilePath("TessarinUser.exe"),
                fileops::FilePath("TessarinWatchdog.exe")},
      log_(logger::get_logger("TesAppLauncher")) {}

TesAppLauncher::~TesAppLauncher() = default;

void TesAppLauncher::stopAll() {
  for (const fileops::FilePath& program : programs_) manipulator_->terminate(program);
}
