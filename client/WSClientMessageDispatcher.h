#pragma once
// WSClientMessageDispatcher: the transfer client's handler of the "cmd" frames that the other
// processes send over the local link. The local server hands it every text message of a connection
// together with that connection; it reads the frame's command and runs one of five handlers:
//
//   "begin_session"        makes a link session for the connection (or keeps the one it has) and
//                          answers a "session_event" "begun" with the session's id
//   "end_session"          removes the connection's session and answers "ended" (with an empty "_sid")
//   "rmtcmd", "rmtresp"    pass the carried command text ("params"."payload") to the remote command
//                          channel, marked with the name of the connection's session; refused with a
//                          warning on a connection without a session
//   "interactive_request"  relays "params" to every "TessarinUser" session and answers the requester
//                          "interactive_request_ok" when at least one took it, else
//                          "interactive_request_failed" with the reason
//
// The peer is known by its connection: a frame's "_sid" and a command's own "sessname" are never
// trusted. Unreadable frames, unknown commands and handler failures are logged and dropped; the peer
// gets no error frame. A frame that does not parse is logged by its length and the place of the error,
// never by its text; every other frame or command text that reaches a log line is masked with
// TransferConfigMask first, and the names a frame carries are logged with their control characters
// escaped, so that no frame can write a log line of its own.
//
// Threads: onMessage runs on the local server's I/O thread, one message at a time; the command
// channel runs requests and responses on threads of its own. The handler table is fixed at
// construction. The session registry and the command channel are found in the ServiceContainer at
// each use.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "logging/Logger.h"
#include "modules/AgentCommand.h"
#include "modules/IClientConnection.h"

namespace client {

class WSClientMessageDispatcher {
 public:
  using Handler = std::function<void(const std::shared_ptr<IClientConnection>&, const AgentCommand&)>;

  WSClientMessageDispatcher();
  virtual ~WSClientMessageDispatcher();
  WSClientMessageDispatcher(const WSClientMessageDispatcher&) = delete;
  WSClientMessageDispatcher& operator=(const WSClientMessageDispatcher&) = delete;

  // True when a handler ran to its end.
  virtual bool onMessage(const std::shared_ptr<IClientConnection>& connection, const std::string& message);

  static constexpr const char* kUserSessionName = "TessarinUser";

 private:
  void handleBeginSession(const std::shared_ptr<IClientConnection>& connection, const AgentCommand& command);
  void handleEndSession(const std::shared_ptr<IClientConnection>& connection, const AgentCommand& command);
  void handleCommandRequest(const std::shared_ptr<IClientConnection>& connection, const AgentCommand& command);
  void handleCommandResponse(const std::shared_ptr<IClientConnection>& connection, const AgentCommand& command);
  void handleInteractiveRequest(const std::shared_ptr<IClientConnection>& connection, const AgentCommand& command);
  // The command as the handler-error lines show it: the compact frame, masked.
  std::string loggedCommand(const AgentCommand& command) const;

  LoggerPtr log_;
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace client
