#include "portal/MessageFormatter.h"

#include "config/JsonValueHelper.h"
#include "messaging/MessageKeys.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/StringVectorSerializer.h"

using MessagingService::SessionMessage;

namespace {

// The member's text when it is a string, else empty text.
std::string textOf(const Json::Value& object, const char* key) {
  const Json::Value* member = JsonValueHelper::findMember(object, key);
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

// A whole message with the request's session, originator and message id.
SessionMessage addressedLike(const SessionMessage& request) {
  SessionMessage message;
  message.session = request.session;
  message.originator = request.originator;
  message.messageid = request.messageid;
  return message;
}

}  // namespace

Json::Value MessageFormatter::messageToJson(const SessionMessage& message) const {
  Json::Value json(Json::objectValue);
  json[MessageKeys::ORIGINATOR_KEY] = message.originator;
  json[MessageKeys::MESSAGE_ID_KEY] = message.messageid;
  json[MessageKeys::TYPE_KEY] = message.type;
  json[MessageKeys::CONTEXT_KEY] = message.context;
  json[MessageKeys::SESSION_KEY] = message.session;
  json[MessageKeys::CONTENT_KEY] = message.content;
  return json;
}

std::string MessageFormatter::messageToString(const SessionMessage& message) const {
  return JsonValueHelper::compactText(messageToJson(message));
}

SessionMessage MessageFormatter::parseSessionMessage(const std::string& json) const {
  SessionMessage message;
  Json::Value root;
  if (!JsonValueHelper::parseText(json, root, false)) return message;
  message.originator = textOf(root, MessageKeys::ORIGINATOR_KEY);
  message.messageid = textOf(root, MessageKeys::MESSAGE_ID_KEY);
  message.type = textOf(root, MessageKeys::TYPE_KEY);
  message.context = textOf(root, MessageKeys::CONTEXT_KEY);
  message.session = textOf(root, MessageKeys::SESSION_KEY);
  message.content = textOf(root, MessageKeys::CONTENT_KEY);
  return message;
}

SessionMessage MessageFormatter::createResponseMsg(const SessionMessage& request, const std::string& content) const {
  return createResponseMsgWithContext(request, content, request.context);
}

SessionMessage MessageFormatter::createResponseMsgWithContext(const SessionMessage& request, const std::string& content,
                                                              const std::string& context) const {
  SessionMessage response = addressedLike(request);
  response.type = MessageKeys::TYPE_RESPONSE;
  response.context = context;
  response.content = content;
  return response;
}

Json::Value MessageFormatter::genericContent(const std::string& status, const std::string& message) {
  const bool success = status == MessageKeys::RESULT_CODE_OK || status == MessageKeys::STATUS_SUCCESS;
  Json::Value content(Json::objectValue);
  content[MessageKeys::STATUS_KEY] = success ? MessageKeys::STATUS_SUCCESS : MessageKeys::STATUS_FAIL;
  if (success) {
    content[MessageKeys::ERROR_KEY] = Json::Value();
  } else {
    Json::Value& error = content[MessageKeys::ERROR_KEY];
    error[MessageKeys::ERROR_CODE_KEY] = MessageKeys::ERROR_CODE_VALUE;
    error[MessageKeys::ERROR_MESSAGE_KEY] = message;
  }
  return content;
}

std::string MessageFormatter::formatGenericContent(const std::string& status, const std::string& message) const {
  return JsonValueHelper::compactText(genericContent(status, message));
}

SessionMessage MessageFormatter::createFileMetadataResponse(const SessionMessage& request, const std::string& status,
                                                            const std::string& error,
                                                            const std::string& response) const {
  Json::Value content = genericContent(status, error);
  content[MessageKeys::METADATA_RESPONSE_KEY] = response;
  return createResponseMsgWithContext(request, JsonValueHelper::compactText(content),
                                      MessageKeys::CONTEXT_FILEMETADATA_RESULT);
}

UserCommandMessage MessageFormatter::toUserCommandMessage(const Json::Value& request,
                                                          const std::vector<std::string>& paths,
                                                          UserCommandType type) const {
  UserCommandMessage command = toUserCommandMessageFolder(request, type);
  command.setValue(UserCommandKeys::FILE_LIST_KEY, StringVectorSerializer::getJsonString(paths));
  return command;
}

UserCommandMessage MessageFormatter::toUserCommandMessageFolder(const Json::Value& request, UserCommandType type) const {
  UserCommandMessage command(type);
  command.setValue(UserCommandKeys::ORIGINATOR_KEY, textOf(request, MessageKeys::ORIGINATOR_KEY));
  command.setValue(UserCommandKeys::TRANSFER_CONFIG_KEY, JsonValueHelper::styledText(request));
  command.setValue(UserCommandKeys::SESSION_KEY, textOf(request, MessageKeys::SESSION_KEY));
  return command;
}
