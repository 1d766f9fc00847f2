/*
 * Carries the client from start to exit code: version and sockets first, then the environment and
 * the log, then the application object with its optional stop handler, and last the socket stop.
 * The socket result is only stored at first and is judged once the main logger exists, so that a
 * failed start-up can be logged. A standard exception inside the try block ends in the one handler
 * at the bottom, which reports it and leads to exit code 1.
 */
#include "client/ClientMain.h"

#include <exception>
#include <iostream>
#include <stdexcept>

#include "client/AgentWinApp.h"
#include "client/ProductVersion.h"
#include "common/StoreLeftoverCleanup.h"
#include "common/WinAppEnvironment.h"
#include "common/WinAppPathResolver.h"
#include "logging/Logger.h"
#include "logging/files/LogDelegate.h"
#include "modules/EventSubscriberList.h"
#include "modules/SystemCommand.h"
#include "platform/SocketStartup.h"
#include "platform/StopSignals.h"

namespace client {

namespace {
const char* const kProgramName = "TessarinClient";
const char* const kProgramFile = "TessarinClient.exe";
}  // namespace

int clientMain(const ClientMainHooks& hooks) {
  const std::string version = readProductVersion(kProgramFile);
  LogDelegate logDelegate(kProgramName);
  const int socketResult = hooks.startSockets ? hooks.startSockets() : platform::startSockets();
  // Declared outside the try block so that the handler can tell from a null pointer that the
  // failure came before the log was running.
  LoggerPtr mainLog;
  try {
    const fileops::FilePath exeFolder =
        hooks.executableFolder ? hooks.executableFolder() : WinAppPathResolver().getExecutableFolder();
    WinAppEnvironment environment(exeFolder);
    logDelegate.startLog(environment.getLogRootPath(), environment.getLogsFolderName(),
                         environment.getTransferLogsFolder().getUtf8String());
    mainLog = logger::get_logger("Main");
    // A result of 10091, for example, is thrown with that number at the end of the text, logged by
    // the handler below, and gives exit code 1.
    if (socketResult != 0)
      throw std::runtime_error("Unable to send or receive http requests. WASStartup failed with error: " +
                               std::to_string(socketResult));
    mainLog->info("TessarinClient Version ", version);
    mainLog->info("Detected executable path: ", exeFolder.getUtf8String());
    removeStoreLeftoversOf(environment);

    fileops::FilePath logsFolder = environment.getLogRootPath();
    logsFolder.append(environment.getLogsFolderName());
    auto controller = hooks.makeController ? hooks.makeController(kProgramName) : nullptr;
    int result = 0;
    {
      // The inner block destroys the application before the termination line is written and the
      // sockets are stopped, so its destructor can still use both.
      AgentWinApp app(kProgramName, logsFolder, environment.getTransferLogsFolder(), exeFolder, std::move(controller));
      if (hooks.stopSignals) {
        hooks.stopSignals->setHandler([&app, mainLog](int) {
          mainLog->info("Stop requested");
          // Through the system bus like any Shutdown; while no bus runs, to the application directly.
          // Noted first, so that a restart under way does not outlive the request.
          app.noteShutdownRequested();
          try {
            EventSubscriberList<SystemCommand>::instance().publish(SystemCommand(SystemCommand::Shutdown));
          } catch (const std::exception&) {
            app.requestShutdown();
          }
        });
      }
      // Runs on this thread before run(), so the application does not start its work until the
      // hook has returned.
      if (hooks.onRunning) hooks.onRunning(app);
      result = app.run();
      // The handler refers to app by reference, so it is taken out while app still exists.
      if (hooks.stopSignals) hooks.stopSignals->setHandler({});
    }
    mainLog->info("Application terminated =====================");
    platform::stopSockets();
    return result;
  } catch (const std::exception& e) {
    if (mainLog) {
      mainLog->error("Tessarin Client failed to handle error: ", e.what());
      // Only a socket start-up that succeeded is paired with a stop.
      if (socketResult == 0) platform::stopSockets();
    } else {
      std::cerr << "Tessarin Client failed to handle error." << e.what() << std::endl;
    }
  }
  return 1;
}

}  // namespace client
