#pragma once
// Handlers of the delegator tests: FakeTransferEventHandler answers a given name and request and keeps
// the records it handles (or runs a given action on each); FakeAutoDeliveryHandler is the stand-in of
// the watched-folder handler, with its subscription, for findAutoDeliveryHandler.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "portal/TransferEventHandler.h"

class FakeTransferEventHandler : public TransferEventHandler {
 public:
  using Action = std::function<void(const EventPtr&)>;

  explicit FakeTransferEventHandler(std::string name = "ApiTransferEventHandler",
                                    std::shared_ptr<TransferRequest> request = nullptr)
      : name_(std::move(name)), request_(std::move(request)) {}

  void handleEvent(EventPtr event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handled_.push_back(event);
    }
    if (action_) action_(event);
  }
  std::string getHandlerName() override { return name_; }
  std::shared_ptr<TransferRequest> getRequest() override { return request_; }
  std::string getPrefix() override { return "FAKE_" + getTransferId(); }
  std::string getTransferId() override { return "fake"; }

  // Runs on each handled record, after it was kept.
  void setAction(Action action) { action_ = std::move(action); }
  std::vector<EventPtr> handled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }

 private:
  const std::string name_;
  const std::shared_ptr<TransferRequest> request_;
  Action action_;
  mutable std::mutex mutex_;
  std::vector<EventPtr> handled_;
};

class FakeAutoDeliveryHandler : public FakeTransferEventHandler {
 public:
  // No subscription for an empty id.
  explicit FakeAutoDeliveryHandler(const std::string& autoDeliveryId)
      : FakeTransferEventHandler("AutoDeliveryTransferEventHandler") {
    if (autoDeliveryId.empty()) return;
    subscription_ = std::make_shared<PLUserSubscription>();
    subscription_->setAutoDeliveryId(autoDeliveryId);
  }
  std::string getPrefix() override { return "AD_" + getTransferId(); }
  std::shared_ptr<PLUserSubscription> getUserSubscription() override { return subscription_; }

 private:
  std::shared_ptr<PLUserSubscription> subscription_;
};
