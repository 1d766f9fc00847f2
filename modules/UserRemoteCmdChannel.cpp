/*
 * Converts requests and responses to agent commands and posts them on the agent link, which is
 * looked up again for each send. Only requests are logged here, before their conversion.
 */
#include "modules/UserRemoteCmdChannel.h"

#include "modules/WSAgentInterface.h"
#include "modules/base/ServiceContainer.h"

UserRemoteCmdChannel::UserRemoteCmdChannel() : log_(logger::get_logger("CmdChannel")) {}

void UserRemoteCmdChannel::sendRequestToPeer(const std::shared_ptr<CommandRequest>& request) {
  logSentRequest(*request);
  sendToAgent(linkMessageOf(*request));
}

void UserRemoteCmdChannel::sendResponseToPeer(const std::shared_ptr<CommandResponse>& response) {
  sendToAgent(linkMessageOf(*response));
}

void UserRemoteCmdChannel::sendToAgent(const AgentCommand& command) {
  WSAgentInterface* agent = ServiceContainer::resolve<WSAgentInterface>();
  // A null link drops the command with just a debug line; the caller gets no error.
  if (agent == nullptr) {
    if (log_->is_enabled(logger::debug)) log_->debug("cannot get agent interface to send command");
    return;
  }
  agent->post(command);
}
