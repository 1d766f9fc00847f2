#include "modules/UserRemoteCmdChannel.h"

#include "http/TransferConfigMask.h"
#include "modules/WSAgentInterface.h"
#include "modules/base/ServiceContainer.h"

UserRemoteCmdChannel::UserRemoteCmdChannel() : log_(logger::get_logger("CmdChannel")) {}

AgentCommand UserRemoteCmdChannel::frameOf(const Command& command) {
  AgentCommand frame(command.messageType());
  frame.setParam("payload", command.toJson());
  return frame;
}

void UserRemoteCmdChannel::sendRequestToPeer(const std::shared_ptr<CommandRequest>& request) {
  if (log_->is_enabled(logger::trace))
    log_->trace("sendRequest cmd[id:", request->getCommandId(), ",name:", request->getCommandName(),
                ",payload:", TransferConfigMask::mask(request->toJson()), "]");
  sendToAgent(frameOf(*request));
}

void UserRemoteCmdChannel::sendResponseToPeer(const std::shared_ptr<CommandResponse>& response) {
  sendToAgent(frameOf(*response));
}

void UserRemoteCmdChannel::sendToAgent(const AgentCommand& command) {
  WSAgentInterface* agent = ServiceContainer::resolve<WSAgentInterface>();
  if (agent == nullptr) {
    if (log_->is_enabled(logger::debug)) log_->debug("cannot get agent interface to send command");
    return;
  }
  agent->post(command);
}
