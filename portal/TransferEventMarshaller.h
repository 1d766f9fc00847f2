#pragma once
// TransferEventMarshaller: turns one transfer event record into an event message for the web page.
// One subclass per record category supplies the message's context and content; this base builds the
// message around them (toSessionMessage): a new message id, type "event", parts 1 of 1, and
// originator and session left empty for the caller, who addresses it to the page.
//
// Content rules shared by every marshaller: a JSON object whose members are all strings, written as
// compact text (keys in ascending byte order, no blanks) followed by one line feed (contentText).
// A context the marshaller has none for is empty text; the message is still made, and its user drops
// it.
//
// Marshallers hold only constant tables: an object may serve one thread at a time, and the users make
// one per record or per call.

#include <memory>
#include <string>

#include <json/value.h>

#include "messaging/SessionMessage.h"
#include "modules/AppTransferEvent.h"
#include "modules/AppTransferEventIdentifier.h"

class TransferEventMarshaller {
 public:
  using EventPtr = std::shared_ptr<AppTransferEventIdentifier>;

  virtual ~TransferEventMarshaller() = default;
  virtual std::string getContext(EventPtr event) = 0;
  virtual std::string getContent(EventPtr event) = 0;

  // The message of the record, never empty; the exceptions of getContext and getContent pass.
  std::shared_ptr<MessagingService::SessionMessage> toSessionMessage(EventPtr event);

 protected:
  // The compact text of a content object, a line feed at the end.
  static std::string contentText(const Json::Value& content);
  // The record as the AppTransferEvent that categories 1 to 4 carry; std::runtime_error for a record of
  // another kind.
  static const AppTransferEvent& transferEvent(const EventPtr& event);
};
