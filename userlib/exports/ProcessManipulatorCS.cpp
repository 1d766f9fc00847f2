#include "userlib/exports/ProcessManipulatorCS.h"

#include <string>

#include "common/AppPathConfigurator.h"
#include "common/ProgramNames.h"
#include "common/WinProcessManipulator.h"
#include "modules/base/ServiceContainer.h"

namespace {

// Ends the processes of the program that `pick` chooses among the installation's names.
void terminateProgram(const std::string ProgramNames::*pick) {
  const fileops::FilePath folder = ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath();
  const ProgramNames names = programNamesFromEnvironment();
  WinProcessManipulator(folder, names).terminate(fileops::FilePath(names.*pick));
}

}  // namespace

void ProcessManipulatorCS::terminateTessarinWatchdogProcess() { terminateProgram(&ProgramNames::watchdog); }

void ProcessManipulatorCS::terminateTessarinClientProcess() { terminateProgram(&ProgramNames::client); }
