/*
 * Holds the default steps around a folder choice: a user command becomes a session message, the
 * chosen folder is checked against the request's direction, and the page gets its acknowledgement.
 * The check takes the direction from parseDirection and then asks one of the two permission
 * methods, while sendAckResponse builds the reply and leaves the sending to sendResponse. The
 * check and the acknowledgement do not call each other, so the deriving class has to connect them.
 */
#include "autodelivery/AutoDeliveryUIHandler.h"

#include <json/value.h>

#include "autodelivery/AutoDeliveryInitHelper.h"
#include "common/FilePath.h"
#include "common/FileStatWin.h"
#include "config/JsonValueHelper.h"
#include "logging/Logger.h"
#include "messaging/MessageKeys.h"
#include "portal/MessageFormatter.h"

using MessagingService::SessionMessage;

namespace {

// The direction whose folder is read rather than written.
const char kUpload[] = "UPLOAD";

}  // namespace

AutoDeliveryUIHandler::AutoDeliveryUIHandler() : log_(logger::get_logger("AutoDeliveryUIHandler")) {}

AutoDeliveryUIHandler::~AutoDeliveryUIHandler() = default;

void AutoDeliveryUIHandler::delegateFolderSelectUserEvent(const UserCommandMessage& command) {
  processAutoDeliveryFolderSelectEvent(SessionMessage(command));
}

std::string AutoDeliveryUIHandler::parseDirection(const SessionMessage& request) {
  Json::Value content;
  // Bad JSON, a missing member and a non-text member all end as the empty string, so the caller
  // cannot tell them apart.
  if (!JsonValueHelper::parseText(request.content, content, false)) return std::string();
  const Json::Value* direction = JsonValueHelper::findMember(content, MessageKeys::DIRECTION_KEY);
  // A direction that is no text (a number, a flag) is no direction the folder is read for.
  return direction != nullptr && direction->isString() ? direction->asString() : std::string();
}

bool AutoDeliveryUIHandler::hasReadPermissions(const fileops::FilePath& path) {
  return fileops::FileStatWin(path).hasReadAccess();
}

bool AutoDeliveryUIHandler::hasWritePermissions(const fileops::FilePath& path) {
  return fileops::FileStatWin(path).hasWriteAccess();
}

bool AutoDeliveryUIHandler::folderResultHasPermissions(const SessionMessage& request, const FileSelectResult& result) {
  // The emptiness test has to come before front(), which needs at least one entry.
  if (result.dialogResult != 1 || result.fileList.empty()) return false;
  const fileops::FilePath folder(result.fileList.front());
  const std::string direction = parseDirection(request);
  // The comparison is case-sensitive: "upload" would be tested for writing, not reading.
  const bool permitted = direction == kUpload ? hasReadPermissions(folder) : hasWritePermissions(folder);
  if (!permitted)
    log_->error("Folder ", folder.getUtf8String(), " does not have permissions required for ", direction);
  return permitted;
}

void AutoDeliveryUIHandler::sendAckResponse(const SessionMessage& request) {
  log_->trace("in sendAckResponse");
  const MessageFormatter formatter;
  // The request is const, so the context is changed on a copy.
  SessionMessage addressed = request;
  addressed.context = MessageKeys::CONTEXT_AUTODELIVERYFOLDERSELECT;
  sendResponse(formatter.createResponseMsg(addressed, formatter.formatGenericContent(MessageKeys::STATUS_SUCCESS, "")));
}

void AutoDeliveryUIHandler::sendResponse(const SessionMessage& reply) {
  AutoDeliveryInitHelper().publishResponse(reply);
}
