/*
 * Finds the transfer that belongs to an originator and session, adds its id to the request's JSON
 * and hands the text to the remote command channel. cancelTransfer starts from a message and
 * setBandwidth from JSON text; both end in sendCommand. The services are resolved at each call, so
 * nothing is kept in between.
 */
#include "portal/ApiCommandFormatter.h"

#include <memory>

#include "config/JsonValueHelper.h"
#include "modules/Command.h"
#include "modules/ITransferEventDelegator.h"
#include "modules/base/ServiceContainer.h"
#include "portal/MessageFormatter.h"
#include "portal/MessageParser.h"

namespace {

std::string findTransfer(const std::string& originator, const std::string& session) {
  return ServiceContainer::resolve<ITransferEventDelegator>()->findApiTransfer(originator, session);
}

}  // namespace

void ApiCommandFormatter::cancelTransfer(const MessagingService::SessionMessage& message, ResponseCallback callback,
                                         const std::string& commandName) {
  const std::string transferId = findTransfer(message.originator, message.session);
  if (transferId.empty()) return;
  Json::Value payload = MessageFormatter().messageToJson(message);
  payload["transferId"] = transferId;
  sendCommand(JsonValueHelper::styledText(payload), commandName, std::move(callback));
}

void ApiCommandFormatter::setBandwidth(const std::string& jsonText, ResponseCallback callback,
                                       const std::string& commandName) {
  Json::Value root = MessageParser(jsonText).getRoot();
  // Setting a member on an array or a plain value would throw, so such a root is replaced by an
  // empty object first.
  if (!root.isObject()) root = Json::Value(Json::objectValue);
  const JsonValueHelper values;
  const std::string transferId =
      findTransfer(values.getString(root, "originator", std::string()), values.getString(root, "session", std::string()));
  if (transferId.empty()) return;
  // Overwrites a "transferId" already in the text, so the id that was looked up is the one that
  // counts.
  root["transferId"] = transferId;
  sendCommand(JsonValueHelper::styledText(root), commandName, std::move(callback));
}

void ApiCommandFormatter::sendCommand(const std::string& payload, const std::string& commandName,
                                      ResponseCallback callback) {
  // A fresh request for each call, as the channel shares ownership of it.
  auto request = std::make_shared<CommandRequest>();
  request->setPayload(payload);
  request->setCommandName(commandName);
  ServiceContainer::resolve<IRemoteCmdChannel>()->sendRequest(request, std::move(callback));
}
