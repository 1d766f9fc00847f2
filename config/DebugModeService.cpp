#include "config/DebugModeService.h"

#include <stdexcept>

#include "common/AppEnvironment.h"
#include "common/TesAppLauncher.h"
#include "config/IJsonConfig.h"
#include "logging/Logger.h"
#include "modules/base/ServiceContainer.h"

namespace {

const char kTrace[] = "trace";
const char kInfo[] = "info";

}  // namespace

DebugModeService::DebugModeService() : log_(logger::get_logger("DebugModeService")) {}

DebugModeService::DebugModeService(std::shared_ptr<IProcessManipulator> manipulator)
    : manipulator_(std::move(manipulator)), log_(logger::get_logger("DebugModeService")) {}

IJsonConfig* DebugModeService::config() { return ServiceContainer::resolve<IJsonConfig>(); }

bool DebugModeService::isDebugModeEnabled() { return config()->getLogLevel() == kTrace; }

void DebugModeService::toggleDebugMode() {
  IJsonConfig* store = config();
  // Found before anything changes, so that a missing folder module leaves the configuration as it was.
  std::unique_ptr<TesAppLauncher> launcher = makeLauncher();

  const std::string previous = store->getLogLevel();
  const bool wasOn = previous == kTrace;
  if (wasOn) {
    store->setLogLevel(kInfo);
    store->restoreLogLevelOverrides();
  } else {
    store->setLogLevel(kTrace);
    store->backupLogLevelOverrides();
  }
  if (log_->is_enabled(logger::info)) log_->info("Switching debug mode ", wasOn ? "off" : "on");

  if (!store->save()) {
    // Ending the programs now would bring them back with the old level: the switch would be lost
    // while looking done. Set the store back to what the file still holds and say so.
    if (wasOn)
      store->backupLogLevelOverrides();
    else
      store->restoreLogLevelOverrides();
    store->setLogLevel(previous);
    const std::string cause = store->lastSaveError();
    const std::string text = "Debug mode not switched: the configuration could not be written to " +
                             store->getConfigPath() + (cause.empty() ? "" : ": " + cause);
    if (log_->is_enabled(logger::error)) log_->error(text);
    throw std::runtime_error(text);
  }
  stopAppProcesses(*launcher);
}

std::unique_ptr<TesAppLauncher> DebugModeService::makeLauncher() {
  if (manipulator_) return std::make_unique<TesAppLauncher>(manipulator_);
  const std::shared_ptr<AppEnvironment> layout = AppEnvironment::create();
  return std::make_unique<TesAppLauncher>(layout->getBasePath());
}

void DebugModeService::stopAppProcesses(TesAppLauncher& launcher) {
  if (log_->is_enabled(logger::info)) log_->info("Stopping the application's programs to apply the new log level");
  launcher.stopAll();
}
