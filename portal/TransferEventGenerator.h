#pragma once
// TransferEventGenerator: the page message of one transfer event record, made by the marshaller of
// the record's category: 0 progress, 1 status, 2 event, 3 error. Metadata records (4) and any other
// category have none: generate writes "Don't have corresponding marshaller for event type : " and the
// category at debug and gives an empty pointer, and so it does for any failure while marshalling.
//
// The message has a new message id, type "event" and the marshaller's context and content; originator
// and session are the caller's to set. Its context may be empty (a state or event code without a page
// message): the caller drops such messages.
//
// Made per use (the browser handler makes one per record), on the caller's thread; not shared.
// Logs as "TransferEventGenerator".

#include <cstdint>
#include <map>
#include <memory>

#include "logging/Logger.h"
#include "messaging/SessionMessage.h"
#include "modules/AppTransferEventIdentifier.h"
#include "portal/TransferEventMarshaller.h"

class TransferEventGenerator {
 public:
  TransferEventGenerator();
  virtual ~TransferEventGenerator() = default;

  std::shared_ptr<MessagingService::SessionMessage> generate(std::shared_ptr<AppTransferEventIdentifier> event);
  // The marshaller of the category; std::runtime_error "did not find the corresponding marshaller" for
  // a category without one.
  std::shared_ptr<TransferEventMarshaller> getMarshaller(std::int32_t category) const;

 private:
  void registerMarshallers();

  std::map<std::int32_t, std::shared_ptr<TransferEventMarshaller>> marshallers_;
  LoggerPtr log_;
};
