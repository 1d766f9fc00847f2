/*
 * Drives the watchdog process from start to exit code. The main thread builds the application,
 * starts it and then sleeps on a process-wide ExitSignal, while the application or a stop signal
 * wakes it through requestExit. The teardown thus happens on the main thread and not inside a
 * callback. Errors before the application is initialised go to a message box, later ones to the
 * log.
 */
#include "watchdog/WatchdogMain.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/ProgramNames.h"
#include "common/StoreLeftoverCleanup.h"
#include "common/WinAppEnvironment.h"
#include "common/WinAppPathResolver.h"
#include "logging/Logger.h"
#include "platform/MessageBox.h"
#include "platform/SocketStartup.h"
#include "platform/StopSignals.h"

namespace {

// What lets an exit request wake the main thread.
struct ExitSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;
  LoggerPtr mainLog;
};

// Built on first use and kept until the process ends, so a late exit request still finds it.
ExitSignal& exitSignal() {
  static ExitSignal signal;
  return signal;
}

// The application's exit callback. It only signals, so that it may be called under any lock of the
// application: the main thread stops the application with the exit mutex released.
void requestExit() {
  ExitSignal& signal = exitSignal();
  {
    std::lock_guard<std::mutex> lock(signal.mutex);
    if (signal.mainLog && signal.mainLog->is_enabled(logger::debug)) signal.mainLog->debug("Time to shutdown");
    signal.requested = true;
  }
  // Sent after the mutex is released, so the woken thread does not block on it at once.
  signal.changed.notify_all();
}

void waitForExit() {
  ExitSignal& signal = exitSignal();
  std::unique_lock<std::mutex> lock(signal.mutex);
  // The predicate covers spurious wake-ups and a request made before the wait began, which would
  // otherwise be lost.
  signal.changed.wait(lock, [&signal] { return signal.requested; });
}

}  // namespace

int watchdogMain(const WatchdogMainHooks& hooks) {
  // A failure is only remembered here, because no log runs yet; the second try block throws it so
  // that it gets logged.
  const int socketResult = hooks.startSockets ? hooks.startSockets() : platform::startSockets();
  fileops::FilePath folder;
  std::shared_ptr<WatchdogApp> app;
  try {
    folder = hooks.executableFolder ? hooks.executableFolder() : WinAppPathResolver().getExecutableFolder();
    WatchdogApp::Options options = hooks.options;
    if (hooks.programsFromEnvironment) options.programs = programNamesFromEnvironment();
    // Held by a shared pointer because init throws otherwise.
    app = std::make_shared<WatchdogApp>(options);
    app->init(folder);
  } catch (const std::exception& e) {
    platform::messageBox(std::string("Tessarin Watchdog failed to handle error. ") + e.what());
    return 1;
  }
  const LoggerPtr mainLog = logger::get_logger("Main");
  {
    // requestExit reads mainLog under the same mutex, possibly on another thread.
    std::lock_guard<std::mutex> lock(exitSignal().mutex);
    exitSignal().mainLog = mainLog;
  }
  try {
    if (socketResult != 0)
      throw std::runtime_error("Unable to use Windows sockets. WASStartup failed with error: " +
                               std::to_string(socketResult));
    if (mainLog->is_enabled(logger::info)) mainLog->info("Detected executable path: ", folder.getUtf8String());
    removeStoreLeftoversOf(WinAppEnvironment(folder));
    // Set before run, so a signal during start-up leaves requested true and waitForExit returns
    // immediately.
    if (hooks.stopSignals) hooks.stopSignals->setHandler([](int) { requestExit(); });
    app->run(requestExit);
    waitForExit();
    if (mainLog->is_enabled(logger::debug)) mainLog->debug("shutting down");
    app->stop();
  } catch (const std::exception& e) {
    if (mainLog->is_enabled(logger::error)) mainLog->error("Shutting down with error: ", e.what());
  }
  if (hooks.stopSignals) hooks.stopSignals->setHandler({});
  // After an error that skipped app->stop(), the destructor does the stopping.
  app.reset();
  // Balances only a successful start, and comes after the application has let go of its link.
  if (socketResult == 0) platform::stopSockets();
  if (mainLog->is_enabled(logger::info)) mainLog->info("Exiting TessarinWatchdog");
  return 0;
}
