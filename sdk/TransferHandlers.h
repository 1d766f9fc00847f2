#pragma once
// What a host subscribes to a transfer's notifications with: handler functions of each kind, which
// receive the shared notification object, and listeners, which receive a plain copy. Subscribing
// returns the subscription number and the kind. Handlers and listeners run on the transfer's own
// delivery thread (TransferImpl.h).

#include <functional>
#include <memory>

#include "common/AsyncSignal.h"
#include "sdk/TransferNotification.h"

namespace Plx {

// What the host implements to receive notifications as plain copies.
class TransferNotificationListener {
 public:
  virtual ~TransferNotificationListener() = default;
  virtual void onNotification(const TransferNotification& notification) = 0;
};

using NotificationSignal = ts::ptl::async_signal<TransferNotificationType>;
// The subscription number and the kind.
using SubscriptionHandle = NotificationSignal::subscription;
using EventHandler = std::function<void(const std::shared_ptr<TransferEvent>&)>;
using ProgressHandler = std::function<void(const std::shared_ptr<TransferProgress>&)>;
using StateHandler = std::function<void(const std::shared_ptr<TransferStateEvent>&)>;
using ErrorHandler = std::function<void(const std::shared_ptr<TransferError>&)>;

}  // namespace Plx
