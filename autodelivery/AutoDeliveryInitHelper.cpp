#include "autodelivery/AutoDeliveryInitHelper.h"

#include "logging/Logger.h"
#include "messaging/ISessionMessaging.h"
#include "modules/base/ServiceContainer.h"

using MessagingService::SessionMessage;

AutoDeliveryInitHelper::AutoDeliveryInitHelper() : log_(logger::get_logger("AutoDeliveryInitHelper")) {}

AutoDeliveryInitHelper::~AutoDeliveryInitHelper() = default;

void AutoDeliveryInitHelper::publishResponse(const SessionMessage& response) {
  if (log_->is_enabled(logger::debug))
    log_->debug("PUBLISH response message for: ", response.context, "\n", formatter_.messageToString(response));
  ServiceContainer::resolve<ISessionMessaging>()->publish(response);
}
