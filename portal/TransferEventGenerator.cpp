/*
 * Turns a transfer event record into a page message by looking up a marshaller under the record's
 * category and letting it build the message. The constructor fills the table and generate only
 * reads it; a failed lookup and a failed marshalling both end in generate's catch block, so the
 * caller sees the same empty pointer for either.
 */
#include "portal/TransferEventGenerator.h"

#include <exception>
#include <stdexcept>

#include "portal/ErrorEventMarshaller.h"
#include "portal/EventEventMarshaller.h"
#include "portal/ProgressEventMarshaller.h"
#include "portal/StatusEventMarshaller.h"

TransferEventGenerator::TransferEventGenerator() : log_(logger::get_logger("TransferEventGenerator")) {
  registerMarshallers();
}

void TransferEventGenerator::registerMarshallers() {
  marshallers_[AppTransferEventIdentifier::PROGRESS] = std::make_shared<ProgressEventMarshaller>();
  marshallers_[AppTransferEventIdentifier::STATUS] = std::make_shared<StatusEventMarshaller>();
  marshallers_[AppTransferEventIdentifier::EVENT] = std::make_shared<EventEventMarshaller>();
  marshallers_[AppTransferEventIdentifier::ERROR] = std::make_shared<ErrorEventMarshaller>();
}

std::shared_ptr<TransferEventMarshaller> TransferEventGenerator::getMarshaller(std::int32_t category) const {
  const auto found = marshallers_.find(category);
  if (found == marshallers_.end()) throw std::runtime_error("did not find the corresponding marshaller");
  return found->second;
}

std::shared_ptr<MessagingService::SessionMessage> TransferEventGenerator::generate(
    std::shared_ptr<AppTransferEventIdentifier> event) {
  if (!event) return nullptr;
  const std::int32_t category = event->getEventCategory();
  try {
    // The category sits in a local because the record is moved away by this call, while the catch
    // block still needs the number for its log line.
    return getMarshaller(category)->toSessionMessage(std::move(event));
  } catch (const std::exception&) {
    if (log_->is_enabled(logger::debug)) log_->debug("Don't have corresponding marshaller for event type : ", category);
    return nullptr;
  }
}
