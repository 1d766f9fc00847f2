#pragma once
// The agent's side of a control channel, from the first line after the logon to the end of the
// connection (TransferServer.h lists the exchange): the "ZDX_" lines and "execute", the TLS
// restart, the package definition, the lines that start the agent and announce its data port, the
// heartbeats, and the engine's numbered commands up to "postpackage", which it answers with
// "command: complete <code>". Runs on the connection's own thread; the data connection bound to the
// session writes progress lines ("stats_update: ", "slave_done: ") onto the same link.

#include <chrono>
#include <memory>
#include <string>

struct AgentSession;
struct Connection;
class ServerCore;

class AgentControl {
 public:
  AgentControl(ServerCore& core, Connection& connection);
  void run(const std::string& firstLine);

 private:
  bool startAgent(const std::string& executeLine);
  bool readPackage();
  void serveCommands();
  bool onCommand(const std::string& line);

  ServerCore& core_;
  Connection& connection_;
  std::shared_ptr<AgentSession> session_;
  bool clientReceives_ = false;  // "-source": the engine is the target of the agent's files
  int nextCommand_ = 0;
  bool completed_ = false;
};
