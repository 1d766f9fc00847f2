#pragma once
// WatchedTransferEventHandler: a watched-folder transfer's event handler as the transfer event
// delegator holds it. Every record goes on to the handler it wraps, right after `onEvent` has been
// told of it, so that the transfer's driver knows when its transfer last gave a sign of life. Name,
// request, ids, prefix and subscription are the wrapped handler's, so the delegator finds the
// transfer as it would find the handler itself.
//
// Records arrive on the delegator's delivery thread, one at a time; `onEvent` runs there too and
// must not block.

#include <functional>
#include <memory>
#include <string>

#include "portal/TransferEventHandler.h"

class WatchedTransferEventHandler : public TransferEventHandler {
 public:
  WatchedTransferEventHandler(std::shared_ptr<TransferEventHandler> handler, std::function<void()> onEvent)
      : handler_(std::move(handler)), onEvent_(std::move(onEvent)) {}

  void handleEvent(EventPtr event) override {
    if (onEvent_) onEvent_();
    handler_->handleEvent(std::move(event));
  }
  std::string getHandlerName() override { return handler_->getHandlerName(); }
  std::shared_ptr<TransferRequest> getRequest() override { return handler_->getRequest(); }
  std::string getPrefix() override { return handler_->getPrefix(); }
  std::string getTransferId() override { return handler_->getTransferId(); }
  std::shared_ptr<PLUserSubscription> getUserSubscription() override { return handler_->getUserSubscription(); }

  const std::shared_ptr<TransferEventHandler>& wrapped() const { return handler_; }

 private:
  const std::shared_ptr<TransferEventHandler> handler_;
  const std::function<void()> onEvent_;
};
