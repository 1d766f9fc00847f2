/*
 * Turns connectivity commands from the process's event notifier into one of two signals on the
 * folder's signal pool. listen() subscribes, the handler compares the command's value and the
 * matching notify method broadcasts, until stop() unsubscribes. notifier_ doubles as the
 * subscribed flag, so it is set last and cleared last.
 */
#include "autodelivery/NetworkFolderListener.h"

#include <utility>

#include "autodelivery/BroadcastSignalPool.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"

NetworkFolderListener::NetworkFolderListener(fileops::FilePath folder,
                                             std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool)
    : folder_(std::move(folder)), signalPool_(std::move(signalPool)) {}

// Overrides of stop() in derived classes do not run from here, because their part of the object is
// already destroyed.
NetworkFolderListener::~NetworkFolderListener() { NetworkFolderListener::stop(); }

void NetworkFolderListener::listen() {
  if (notifier_ || !isNetworkFolder()) return;
  subscribe();
}

void NetworkFolderListener::stop() {
  if (!notifier_) return;
  notifier_->unsubscribe(subscription_);
  notifier_ = nullptr;
}

void NetworkFolderListener::subscribe() {
  IEventNotifier* notifier = ServiceContainer::resolve<IEventNotifier>();
  // The handler holds a bare this, so the subscription must end before the object does.
  subscription_ = notifier->subscribe(NETWORK_CONNECTIVITY_CHANGED,
                                      [this](UserCommandMessage& message) { onConnectivityChanged(message); });
  // Set only once subscribe has returned: if it throws, isListening() stays false and listen() can
  // be tried again.
  notifier_ = notifier;
}

void NetworkFolderListener::onConnectivityChanged(const UserCommandMessage& message) {
  if (message.getValue(UserCommandKeys::NETWORK_CONNECTIVITY_KEY) == UserCommandKeys::TRUE_VALUE)
    notifyConnected();
  else
    notifyDisconnected();
}

void NetworkFolderListener::notifyConnected() {
  if (signalPool_) signalPool_->broadcast(kConnectedSignal);
}

void NetworkFolderListener::notifyDisconnected() {
  if (signalPool_) signalPool_->broadcast(kDisconnectedSignal);
}
