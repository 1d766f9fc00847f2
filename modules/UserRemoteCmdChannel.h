#pragma once
// UserRemoteCmdChannel: the remote command channel of the user process ("CmdChannel", registered as
// IRemoteCmdChannel). Everything is the common channel's (callbacks, handlers, time-outs) except the
// way out: requests and responses leave through the agent link (ServiceContainer::resolve
// <WSAgentInterface>) as "cmd" frames whose command is "rmtcmd" or "rmtresp" and whose params are
// exactly {"payload": the envelope's text}. Every request carries the session name "TessarinUser";
// a response keeps the one it was made with.
//
// Sending only queues the frame on the link and returns. A frame that the link cannot send is lost;
// a request so lost ends with its "timeout" response. An agent link that is not registered at all
// raises the container's std::out_of_range to the sender (the request's time-out is already set).

#include <memory>

#include "modules/AgentCommand.h"
#include "modules/RemoteCmdChannel.h"

class UserRemoteCmdChannel : public RemoteCmdChannel {
 public:
  UserRemoteCmdChannel();

 protected:
  void sendRequestToPeer(const std::shared_ptr<CommandRequest>& request) override;
  void sendResponseToPeer(const std::shared_ptr<CommandResponse>& response) override;
  virtual void sendToAgent(const AgentCommand& command);

 private:
  LoggerPtr log_;
};
