/*
 * Sends the create and start commands of a transfer over the remote command channel. Both go
 * through send, which gives the command its own cancel flag and remembers flag and command id as
 * the latest. cancelPendingCommand sets that flag, then has the channel remove the callback; the
 * flag is shared with the callback's wrapper, which tests it before passing a response on.
 */
#include "portal/TransferInitiator.h"

#include "http/ProxyService.h"
#include "modules/IRemoteCmdChannel.h"
#include "modules/base/ServiceContainer.h"
#include "platform/Utf16Codec.h"
#include "portal/TransferConfigProperties.h"

TransferInitiator::TransferInitiator() : log_(logger::get_logger("TransferInitiator")) {}

void TransferInitiator::createTransfer(const std::string& document, Callback callback) {
  if (log_->is_enabled(logger::debug)) log_->debug("sending create transfer command request to TessarinClient");
  TransferConfigProperties properties(document);
  if (const auto proxy = ServiceContainer::resolve<ProxyService>()->getProxy()) {
    properties.setProxyHost(platform::utf16ToUtf8(proxy->host()));
    properties.setProxyPort(std::to_string(proxy->port()));
    properties.setProxyProtocol(proxy->scheme());
  }
  send(CommandNames::CREATE_TRANSFER, JsonValueHelper::compactText(properties.getRoot()), std::move(callback));
}

void TransferInitiator::startTransfer(const std::string& payload, Callback callback) {
  if (log_->is_enabled(logger::debug)) log_->debug("sending start transfer command request to TessarinClient");
  send(CommandNames::START_TRANSFER, payload, std::move(callback));
}

void TransferInitiator::cancelPendingCommand() {
  std::string commandId;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty only until the first command is sent. A response does not clear it, so a late cancel
    // still goes to the channel with the old id.
    if (!lastCancelled_) return;
    lastCancelled_->store(true);
    commandId = lastCommandId_;
  }
  ServiceContainer::resolve<IRemoteCmdChannel>()->removeCallback(commandId);
}

void TransferInitiator::send(const char* commandName, const std::string& payload, Callback callback) {
  // Resolved before anything is remembered, so a missing channel throws with the last command's id
  // and flag unchanged.
  IRemoteCmdChannel* channel = ServiceContainer::resolve<IRemoteCmdChannel>();
  auto request = std::make_shared<CommandRequest>();
  request->setCommandName(commandName);
  request->setPayload(payload);
  // Remembered before sending: a response may come, and start the next command, before sendRequest
  // returns. The flag also covers a cancel that comes before the channel has taken the callback, and
  // one that comes while the channel is already delivering.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastCommandId_ = request->getCommandId();
    lastCancelled_ = cancelled;
  }
  // The wrapper holds the flag and the callback but not `this`, so a response that comes after the
  // initiator is destroyed touches none of its members.
  channel->sendRequest(request, [cancelled, callback = std::move(callback)](std::shared_ptr<CommandResponse> response) {
    if (!cancelled->load() && callback) callback(std::move(response));
  });
}
