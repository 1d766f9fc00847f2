/*
 * Builds the page message around the context and content that a subclass draws from a record, and
 * gives subclasses shared helpers for writing the content and reaching the record's fields.
 */
#include "portal/TransferEventMarshaller.h"

#include <stdexcept>

#include "config/JsonValueHelper.h"
#include "messaging/GenerateUuidString.h"
#include "messaging/MessageKeys.h"

std::shared_ptr<MessagingService::SessionMessage> TransferEventMarshaller::toSessionMessage(EventPtr event) {
  auto message = std::make_shared<MessagingService::SessionMessage>();
  message->messageid = generateUuidString();
  // Both calls get a pointer to the same record, so getContext must not change what getContent
  // reads.
  message->context = getContext(event);
  message->content = getContent(event);
  message->type = MessageKeys::TYPE_EVENT;
  return message;
}

std::string TransferEventMarshaller::contentText(const Json::Value& content) {
  return JsonValueHelper::compactText(content);
}

const AppTransferEvent& TransferEventMarshaller::transferEvent(const EventPtr& event) {
  const auto* record = dynamic_cast<const AppTransferEvent*>(event.get());
  // The cast also gives null for an empty pointer, so an empty record throws here too.
  if (record == nullptr) throw std::runtime_error("the record is not a transfer event");
  return *record;
}
