/*
 * Keeps the handlers of active transfers by transfer id and passes each event to the handler of
 * its transfer. One mutex guards the map for adding, removing, finding and searching. Between
 * start and stop it also listens for completed transfers and drops their handlers. A handler added
 * or removed is announced through the event notifier.
 */
#include "portal/TransferEventDelegator.h"

#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "portal/ApiTransferRequest.h"

namespace {

// Compared with getHandlerName to tell the kinds of handler apart, so these texts must match what
// the handlers return.
const char kApiHandlerName[] = "ApiTransferEventHandler";
const char kAutoDeliveryHandlerName[] = "AutoDeliveryTransferEventHandler";

}  // namespace

TransferEventDelegator::TransferEventDelegator() : log_(logger::get_logger("TransferEventDelegator")) {}

TransferEventDelegator::~TransferEventDelegator() { stop(); }

void TransferEventDelegator::start() {
  // A second start is ignored; otherwise the first subscription's id would be overwritten and
  // could no longer be cancelled.
  if (notifier_ != nullptr) return;
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  // The callback holds a bare this, so the subscription must end before the object does; the
  // destructor calls stop for that.
  subscription_ = notifier->subscribe(TRANSFER_COMPLETED, [this](UserCommandMessage& message) { onTransferCompleted(message); });
  // Set last: if the lookup or subscribe throws, the object still counts as stopped and start can
  // be tried again.
  notifier_ = notifier;
}

void TransferEventDelegator::stop() {
  if (notifier_ == nullptr) return;
  notifier_->unsubscribe(subscription_);
  notifier_ = nullptr;
}

void TransferEventDelegator::addHandler(const std::string& transferId, std::shared_ptr<TransferEventHandler> handler) {
  // Looked up before the map is touched, so a missing notifier throws while the map is unchanged.
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  if (log_->is_enabled(logger::trace)) log_->trace("adding transfer event handler to map for id: ", transferId);
  std::lock_guard<std::mutex> lock(mutex_);
  // A refused handler goes with the argument, after the lock.
  if (!handlers_.emplace(transferId, handler).second) return;
  notifier->publish(UserCommandMessage(ACTIVE_TRANSFER_ADDED));
}

void TransferEventDelegator::removeHandler(const std::string& transferId) {
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  // Released after the lock, so that a handler's destructor never runs under it.
  std::shared_ptr<TransferEventHandler> released;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = handlers_.find(transferId);
  // An unknown id changes nothing and announces nothing, so a repeated completion message has no
  // effect.
  if (found == handlers_.end()) return;
  if (log_->is_enabled(logger::trace)) log_->trace("removing transfer event handler from map for id: ", transferId);
  released = std::move(found->second);
  handlers_.erase(found);
  notifier->publish(UserCommandMessage(ACTIVE_TRANSFER_REMOVED));
}

std::shared_ptr<TransferEventHandler> TransferEventDelegator::getHandler(const std::string& transferId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = handlers_.find(transferId);
  return found == handlers_.end() ? nullptr : found->second;
}

void TransferEventDelegator::dispatchEvent(std::shared_ptr<AppTransferEventIdentifier> event) {
  if (!event) return;
  // getHandler returns a shared pointer and frees the lock, so the handler can take its time, and
  // stays alive even if another thread removes it from the map meanwhile. An event for an unknown
  // id is dropped.
  if (const std::shared_ptr<TransferEventHandler> handler = getHandler(event->getTransferId().toString()))
    handler->handleEvent(std::move(event));
}

// Originator and session id must both match; the empty text means that no such transfer is active.
std::string TransferEventDelegator::findApiTransfer(const std::string& originator, const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, handler] : handlers_) {
    if (!handler || handler->getHandlerName() != kApiHandlerName) continue;
    // The cast also gives null when the handler has no request, so both cases are skipped and the
    // search goes on.
    const auto request = std::dynamic_pointer_cast<ApiTransferRequest>(handler->getRequest());
    if (!request) {
      if (log_->is_enabled(logger::debug)) log_->debug("Transfer request ptr is empty. Cannot get jsID");
      continue;
    }
    if (request->getOriginator() == originator && request->getSessionId() == sessionId) return id;
  }
  return std::string();
}

bool TransferEventDelegator::findAutoDeliveryHandler(const std::string& autoDeliveryId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : handlers_) {
    const std::shared_ptr<TransferEventHandler>& handler = entry.second;
    if (!handler || handler->getHandlerName() != kAutoDeliveryHandlerName) continue;
    const std::shared_ptr<PLUserSubscription> subscription = handler->getUserSubscription();
    // A handler without a subscription is passed over, not taken as a match.
    if (subscription && subscription->getAutoDeliveryId() == autoDeliveryId) return true;
  }
  return false;
}

// Closes the cycle begun by addHandler: completion removes the handler, which in turn publishes
// ACTIVE_TRANSFER_REMOVED.
void TransferEventDelegator::onTransferCompleted(const UserCommandMessage& message) {
  removeHandler(message.getValue(UserCommandKeys::TRANSFER_ID_KEY));
}
