/*
 * Checks for the launcher process and hands an update over to the launcher. Both operations
 * resolve the base folder from the ServiceContainer at each call, so an AppPathConfigurator must
 * be registered by then.
 */
#include "userlib/update/AutoUpdateServiceWin.h"

#include "common/AppPathConfigurator.h"
#include "common/WinProcessFinder.h"
#include "common/WinProcessManipulator.h"
#include "common/WinProtocolHandlerRegistration.h"
#include "modules/base/ServiceContainer.h"

AutoUpdateServiceWin::AutoUpdateServiceWin() : AutoUpdateServiceWin(Options()) {}

AutoUpdateServiceWin::AutoUpdateServiceWin(Options options, ProgramNames names)
    : AutoUpdateService(std::move(options)), names_(std::move(names)) {}

AutoUpdateServiceWin::~AutoUpdateServiceWin() = default;

bool AutoUpdateServiceWin::isAppRunning() {
  const fileops::FilePath base = ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath();
  return WinProcessFinder(base).isRunning(fileops::FilePath(names_.app));
}

void AutoUpdateServiceWin::launchInstaller() {
  const fileops::FilePath base = ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath();
  // The registration goes first: if remove throws, the launcher is not started and the exception
  // reaches the caller.
  WinProtocolHandlerRegistration(WinProtocolHandlerRegistration::kScheme, base).remove();
  if (log()->is_enabled(logger::info)) log()->info("successfully removed protocol handler");
  WinProcessManipulator(base, names_).launchApp("");
}
