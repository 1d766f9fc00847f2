#pragma once
// AutoUpdateServiceWin: the update service with the two operations on the system's processes, on
// the application folder of the registered AppPathConfigurator.
//
//   isAppRunning    a process of this installation's launcher program ("TessarinApp.exe" of that
//                   folder, run by this user) runs (WinProcessFinder for the folder);
//   launchInstaller removes the "tesclient" URL-scheme registration of that folder (a missing one
//                   counts as removed), then starts the folder's launcher with no arguments; the
//                   launcher's normal start finds the installer in "Updates", checks it and runs it.
//                   A registry failure or a launcher that cannot start throws std::runtime_error.
//
// Registered in the ServiceContainer under AutoUpdateService; its module name is "AutoUpdateService".
// `names` gives the programs' file names (the application's own by default; tests give their own).

#include "common/ProgramNames.h"
#include "userlib/update/AutoUpdateService.h"

class AutoUpdateServiceWin : public AutoUpdateService {
 public:
  AutoUpdateServiceWin();
  explicit AutoUpdateServiceWin(Options options, ProgramNames names = ProgramNames());
  ~AutoUpdateServiceWin() override;

  bool isAppRunning() override;
  void launchInstaller() override;

 private:
  const ProgramNames names_;
};
