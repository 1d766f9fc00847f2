/*
 * Builds the announcement in two steps: the constructor fixes the header, and toSessionMessage
 * adds the content and returns a copy. The message id belongs to the object, so repeated calls
 * give messages with the same id; a separate announcement needs a new object.
 */
#include "messaging/SessionActiveMessage.h"

#include <json/value.h>

#include "common/IVersionChecker.h"
#include "config/JsonValueHelper.h"
#include "messaging/GenerateUuidString.h"
#include "messaging/MessageKeys.h"

SessionActiveMessage::SessionActiveMessage(const std::string& sessionId) {
  message_.currentpart = 1;
  message_.totalparts = 1;
  message_.session = sessionId;
  message_.originator = MessageKeys::ORIGINATOR_APP;
  message_.messageid = generateUuidString();
  message_.type = MessageKeys::TYPE_EVENT;
  message_.context = MessageKeys::CONTEXT_SESSION_ACTIVE;
}

std::string SessionActiveMessage::makeContent(const std::string& encryption) {
  Json::Value content(Json::objectValue);
  // getAppVersion is virtual, so an override also decides the version sent. JsonCpp keeps members
  // sorted by name, so the order of these assignments does not affect the text.
  content["app_version"] = getAppVersion();
  content["app_api_version"] = API_VERSION;
  content["app_encryption"] = encryption;
  return JsonValueHelper::compactText(content);
}

std::string SessionActiveMessage::getAppVersion() { return createVersionChecker()->getCurrentVersion(); }

MessagingService::SessionMessage SessionActiveMessage::toSessionMessage(const std::string& encryption) {
  message_.content = makeContent(encryption);
  return message_;
}
