/*
 * Ends the processes of one of two programs; both entry points run the same helper and differ only
 * in the name field they select.
 */
#include "userlib/exports/ProcessManipulatorCS.h"

#include <string>

#include "common/AppPathConfigurator.h"
#include "common/ProgramNames.h"
#include "common/WinAppPathResolver.h"
#include "common/WinProcessManipulator.h"
#include "modules/base/ServiceContainer.h"

namespace {

// The pointer to member lets the caller choose a field before the names are read: with
// &ProgramNames::client, names.*program reads names.client.
void terminateAll(std::string ProgramNames::*program) {
  fileops::FilePath base = ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath();
  // The early registration names no folder yet: the user interface lies in the application folder.
  if (base.getUtf8String().empty()) base = WinAppPathResolver().getExecutableFolder();
  const ProgramNames names = programNamesFromEnvironment();
  WinProcessManipulator(base, names).terminate(fileops::FilePath(names.*program));
}

}  // namespace

void ProcessManipulatorCS::terminateTessarinWatchdogProcess() { terminateAll(&ProgramNames::watchdog); }

void ProcessManipulatorCS::terminateTessarinClientProcess() { terminateAll(&ProgramNames::client); }
