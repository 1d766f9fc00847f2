#pragma once
// The transfer client's main routine: starts the socket library, finds the program's folder, starts
// the log ("<folder>/Logs/TessarinClient.log"), writes the version and folder lines, and runs the
// application object until a system command (or a stop signal) ends it.
//
// Exit code: 0 after a Shutdown; 1 on every failure: a failed socket start-up or any other standard
// exception once the log runs gives one error line "Tessarin Client failed to handle error: <what>";
// a failure before the log runs is written to standard error.

#include <functional>
#include <memory>
#include <string>

#include "client/ProcessControllerServer.h"
#include "common/FilePath.h"

namespace platform {
class StopSignals;
}

namespace client {

class AgentWinApp;

struct ClientMainHooks {
  std::function<int()> startSockets;                     // empty: platform::startSockets
  std::function<fileops::FilePath()> executableFolder;   // empty: the running program's folder
  std::function<std::unique_ptr<ProcessControllerServer>(const std::string&)> makeController;  // empty: real
  platform::StopSignals* stopSignals = nullptr;          // when given, a stop signal shuts the client down
  std::function<void(AgentWinApp&)> onRunning;           // called once the application object exists
};

int clientMain(const ClientMainHooks& hooks = ClientMainHooks());

}  // namespace client
