#include "userlib/app/PendingModules.h"

#include <exception>
#include <utility>

#include "modules/base/ServiceContainer.h"

MsgProvider::MsgProvider() : log_(logger::get_logger("MsgProvider")) {}

void MsgProvider::subscribe(const std::string& context, message_handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[context] = std::move(handler);
}

void MsgProvider::unsubscribe(const std::string& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_.erase(context);
}

void MsgProvider::publish(const MessagingService::SessionMessage& message) {
  if (log_->is_enabled(logger::debug))
    log_->debug("No messaging session is open: message of context \"", message.context, "\" dropped");
}

ApiTransferAdapter::ApiTransferAdapter() : log_(logger::get_logger("ApiTransferAdapter")) {}

void ApiTransferAdapter::setApiEventHandler(ApiEventHandler* handler) {
  std::lock_guard<std::mutex> lock(handlerLock_);
  handler_ = handler;
}

void ApiTransferAdapter::removeApiEventHandler() {
  std::lock_guard<std::mutex> lock(handlerLock_);
  handler_ = nullptr;
}

ApiEventHandler* ApiTransferAdapter::apiEventHandler() {
  std::lock_guard<std::mutex> lock(handlerLock_);
  return handler_;
}

void ApiTransferAdapter::sendResponse(const MessagingService::SessionMessage& message) {
  try {
    ServiceContainer::resolve<ISessionMessaging>()->publish(message);
  } catch (const std::exception& e) {
    if (log_->is_enabled(logger::error)) log_->error("Could not send the response: ", e.what());
  }
}

void WSBrowserListener::setVerifiedConnectionHandler(verified_handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void WSBrowserListener::setPortRange(const WSBrowserPortRange& range) {
  if (range.isEmpty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  portRange_ = range;
}

void WSBrowserListener::setServiceUrl(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  serviceHost_ = host;
}
