/*
 * Turns an error record into JSON text under one fixed context, so getContext ignores its event.
 */
#include "portal/ErrorEventMarshaller.h"

#include "messaging/MessageKeys.h"

std::string ErrorEventMarshaller::getContext(EventPtr) { return MessageKeys::CONTEXT_ERROR; }

std::string ErrorEventMarshaller::getContent(EventPtr event) {
  const AppTransferEvent& record = transferEvent(event);
  Json::Value content(Json::objectValue);
  // Converted to text, so the page gets a JSON string and not a number.
  content[MessageKeys::EVENT_ERROR_CODE_KEY] = std::to_string(record.getCode());
  content[MessageKeys::EVENT_ERROR_MESSAGE_KEY] = record.getCodeMessage();
  content[MessageKeys::EVENT_ERROR_PRONAME_KEY] = record.getErrorPropertyName();
  return contentText(content);
}
