/*
 * Forwards user commands to the notifier found at each call and routes its callbacks back into the
 * virtual handlers. Handlers given to the notifier share ownership of gate_, so they can still be
 * invoked after this object is gone and find the gate closed. Each subscription is also recorded,
 * which lets the destructor end those the current notifier still holds.
 */
#include "userlib/exports/EventNotifierWin.h"

#include "modules/DeliveryGate.h"
#include "modules/base/ServiceContainer.h"

EventNotifierWin::EventNotifierWin() : gate_(std::make_shared<modules::DeliveryGate>()) {}

void EventNotifierWin::closeDeliveries() { gate_->close(); }

EventNotifierWin::~EventNotifierWin() {
  // Comes before the unsubscribing, so no delivery enters this object while its subscriptions are
  // being taken down.
  closeDeliveries();
  std::vector<Subscription> subscriptions;
  {
    std::lock_guard<std::mutex> lock(subscriptionsLock_);
    subscriptions.swap(subscriptions_);
  }
  // The registration test comes first because resolve throws when nothing is registered, and an
  // exception leaving a destructor would terminate the process.
  if (subscriptions.empty() || !ServiceContainer::isRegistered<IEventNotifier>()) return;
  IEventNotifier* const current = ServiceContainer::resolve<IEventNotifier>();
  for (const Subscription& subscription : subscriptions) {
    // Another notifier's subscriptions, or ones already gone with their notifier, are not ours to end.
    if (subscription.notifier != current || subscription.handlerAlive.expired()) continue;
    current->unsubscribe(subscription.id);
  }
}

void EventNotifierWin::subscribe(UserCommandType type) {
  IEventNotifier* const notifier = ServiceContainer::resolve<IEventNotifier>();
  // A token whose only purpose is its lifetime: it is moved into the handler, leaving just a weak
  // reference here. Comparing notifier addresses alone would not do, since a new notifier may
  // occupy the address of a destroyed one.
  auto alive = std::make_shared<const char>(0);
  std::weak_ptr<const void> handlerAlive = alive;
  const SubscriptionId id = notifier->subscribe(
      type, [gate = gate_, alive = std::move(alive), this](UserCommandMessage& message) {
        // The raw this is used only inside the gate's run, which is what makes capturing it
        // acceptable.
        gate->run([&] { handleUserCommandRequest(message); });
      });
  // Taken only after the notifier's subscribe has returned, so the two never nest locks.
  std::lock_guard<std::mutex> lock(subscriptionsLock_);
  subscriptions_.push_back({notifier, id, std::move(handlerAlive)});
}

void EventNotifierWin::publish(const UserCommandMessage& message) {
  ServiceContainer::resolve<IEventNotifier>()->publish(message);
}

void EventNotifierWin::sendRequest(const UserCommandMessage& message) {
  ServiceContainer::resolve<IEventNotifier>()->sendRequest(
      message, [gate = gate_, this](UserCommandMessage& response) {
        gate->run([&] { handleUserCommandResponse(response); });
      });
}

void EventNotifierWin::sendResponse(const UserCommandMessage& message) {
  ServiceContainer::resolve<IEventNotifier>()->sendResponse(message);
}

void EventNotifierWin::handleUserCommandRequest(const UserCommandMessage&) {}

void EventNotifierWin::handleUserCommandResponse(const UserCommandMessage&) {}
