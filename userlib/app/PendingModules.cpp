/*
 * Keeps the address of the handler for the page's requests behind a mutex and publishes responses
 * through the ISessionMessaging the container holds at the time.
 */
#include "userlib/app/PendingModules.h"

#include <exception>
#include <utility>

#include "messaging/ISessionMessaging.h"
#include "modules/base/ServiceContainer.h"

ApiTransferAdapter::ApiTransferAdapter() : log_(logger::get_logger("ApiTransferAdapter")) {}

void ApiTransferAdapter::setApiEventHandler(ApiEventHandler* handler) {
  std::lock_guard<std::mutex> lock(handlerLock_);
  handler_ = handler;
}

void ApiTransferAdapter::removeApiEventHandler() {
  std::lock_guard<std::mutex> lock(handlerLock_);
  handler_ = nullptr;
}

// Null after a removal. The lock guards the slot only, not the object it points to.
ApiEventHandler* ApiTransferAdapter::apiEventHandler() {
  std::lock_guard<std::mutex> lock(handlerLock_);
  return handler_;
}

void ApiTransferAdapter::sendResponse(const MessagingService::SessionMessage& message) {
  try {
    // A std::exception from the lookup or the publish ends as a log line; the caller is not told.
    ServiceContainer::resolve<ISessionMessaging>()->publish(message);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Could not send the response: ", e.what());
  }
}
