/*
 * Frames one LauncherRun with socket start-up, the single-instance lock and failure reporting. An
 * exception goes to a message box while there is no log and to the log afterwards, which also
 * decides between exit codes 1 and 0.
 */
#include "launcher/LauncherMain.h"

#include <exception>
#include <stdexcept>

#include "common/WinAppPathResolver.h"
#include "launcher/LauncherRun.h"
#include "platform/MessageBox.h"
#include "platform/SingleInstanceLock.h"
#include "platform/SocketStartup.h"

namespace {

constexpr const char* kLockName = "com.tessarin.MurvaleLauncher";
constexpr const char* kUnloggedFailure = "Tessarin App executable failed to handle error. ";

}  // namespace

int launcherMain(const std::u16string& commandLine, const LauncherMainHooks& hooks) {
  const int sockets = hooks.startSockets ? hooks.startSockets() : platform::startSockets();
  auto stopSockets = [sockets] {
    if (sockets == 0) platform::stopSockets();
  };
  platform::SingleInstanceLock lock(kLockName);
  try {
    if (!lock.acquire()) {
      stopSockets();
      return 0;
    }
  } catch (const std::exception& error) {
    platform::messageBox(std::string(kUnloggedFailure) + error.what());
    return 1;
  }

  // The run keeps a reference to its hooks: these live as long as it does.
  LauncherMainHooks named = hooks;
  std::unique_ptr<LauncherRun> run;
  try {
    // Checked only once the lock is held, so a second launcher ends quietly with 0 even when its
    // sockets failed.
    if (sockets != 0)
      throw std::runtime_error("Unable to send or receive HTTP requests. WASStartup failed with error: " +
                               std::to_string(sockets));
    const fileops::FilePath folder =
        hooks.executableFolder ? hooks.executableFolder() : WinAppPathResolver().getExecutableFolder();
    if (hooks.programsFromEnvironment) named.programs = programNamesFromEnvironment();
    run = std::make_unique<LauncherRun>(folder, named);
    run->initLauncherLogging();
    run->run(commandLine);
  } catch (const std::exception& error) {
    // `run` is still null when finding the folder, reading the program names or constructing the
    // run threw.
    if (!run || !run->logging()) {
      platform::messageBox(std::string(kUnloggedFailure) + error.what());
      return 1;
    }
    run->log()->error("Launch failed, shutting down. ", error.what());
  }
  // The run's destructor may still wait for events to be sent, so it has to finish before the
  // sockets stop.
  run.reset();
  stopSockets();
  return 0;
}
