#include "portal/MessageFormatter.h"

#include "config/JsonValueHelper.h"
#include "messaging/MessageKeys.h"
#include "modules/AppTransferEvent.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/EventEventMarshaller.h"
#include "messaging/SessionActiveMessage.h"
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

const char kFilesProperty[] = "com.tessarin.interactivetransfer.engine.files";
const char kDestinationProperty[] = "com.tessarin.interactivetransfer.engine.destination_dir";

// The post-transfer event code and the code text of a refused request.
constexpr std::uint32_t kPostTransfer = 6;
const char kFailure[] = "FAILURE";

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

SessionMessage MessageFormatter::createWarningEvent(const UserCommandMessage& command, const std::string& errorCode,
                                                    const std::string& shortMessage,
                                                    const std::string& propertyName) const {
  SessionMessage event;
  event.type = MessageKeys::TYPE_EVENT;
  event.context = MessageKeys::CONTEXT_ERROR;
  event.session = command.getValue(UserCommandKeys::SESSION_KEY);
  event.originator = command.getValue(UserCommandKeys::ORIGINATOR_KEY);
  event.messageid = event.originator;
  Json::Value content(Json::objectValue);
  content[MessageKeys::EVENT_ERROR_CODE_KEY] = errorCode;
  content[MessageKeys::EVENT_ERROR_MESSAGE_KEY] = shortMessage;
  content[MessageKeys::EVENT_ERROR_PRONAME_KEY] = propertyName;
  event.content = JsonValueHelper::compactText(content);
  return event;
}

SessionMessage MessageFormatter::createInjectedFilesEvent(const UserCommandMessage& command) const {
  return createWarningEvent(command, "PropertyException-INJECTED_FILE_ENTRIES_FOUND",
                            "File list does not match files selected by the user", kFilesProperty);
}

SessionMessage MessageFormatter::createInjectedFolderEvent(const UserCommandMessage& command) const {
  return createWarningEvent(command, "PropertyException-INJECTED_FOLDER_ENTRIES_FOUND",
                            "Destination folder does not match the folder selected by the user", kDestinationProperty);
}

SessionMessage MessageFormatter::createNoDestinationEvent(const UserCommandMessage& command) const {
  return createWarningEvent(command, "PropertyException-NO_DESTINATION_DIRECTORY", "Destination folder must be provided",
                            kDestinationProperty);
}

SessionMessage MessageFormatter::createRelativeDestinationEvent(const UserCommandMessage& command) const {
  return createWarningEvent(command, "PropertyException-RELATIVE_DESTINATION_DIRECTORY_FOUND",
                            "Destination folder must be an absolute path", kDestinationProperty);
}

SessionMessage MessageFormatter::createFailureEvent(const UserCommandMessage& command) const {
  const std::string originator = command.getValue(UserCommandKeys::ORIGINATOR_KEY);
  auto record = std::make_shared<AppTransferEvent>(TransferId(originator), AppTransferEvent::EVENT);
  record->setCode(kPostTransfer);
  record->setCodeMessage(kFailure);
  record->setBytesTransferred("0");
  SessionMessage event = *EventEventMarshaller().toSessionMessage(record);
  event.originator = originator;
  event.session = command.getValue(UserCommandKeys::SESSION_KEY);
  return event;
}

SessionMessage MessageFormatter::createSessionActiveMsg(const std::string& sessionId,
                                                        const std::string& encryption) const {
  return SessionActiveMessage(sessionId).toSessionMessage(encryption);
}
