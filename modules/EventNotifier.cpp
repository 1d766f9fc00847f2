#include "modules/EventNotifier.h"

#include <exception>
#include <stdexcept>

namespace {

// Writes the failure of a handler that let an exception escape; runs inside the catch block.
void logHandlerFailure(const LoggerPtr& log, const UserCommandMessage& message) noexcept {
  try {
    if (!log->is_enabled(logger::error)) return;
    try {
      throw;
    } catch (const std::exception& e) {
      log->error("Handler of user command \"", message.getUserCmdTypeAsString(), "\" failed: ", e.what());
    } catch (...) {
      log->error("Handler of user command \"", message.getUserCmdTypeAsString(), "\" failed with an unknown exception");
    }
  } catch (...) {
    // A line that cannot be written is dropped; delivery goes on.
  }
}

}  // namespace

EventNotifier::EventNotifier() : log_(logger::get_logger("EventNotifier")) {}

EventNotifier::~EventNotifier() {
  std::lock_guard<std::mutex> lock(responseLock_);
  responseCallbacks_.clear();
  // signal_ goes first among the members: it runs what is queued and joins its thread.
}

void EventNotifier::stop() {
  std::lock_guard<std::mutex> lock(responseLock_);
  responseCallbacks_.clear();
}

SubscriptionId EventNotifier::subscribe(UserCommandType type, UserCommandHandler handler) {
  if (!handler) throw std::invalid_argument("EventNotifier: empty handler");
  auto gate = std::make_shared<modules::DeliveryGate>();
  // The queued calls hold the gate and the logger, never the notifier itself.
  auto delivery = [gate, handler = std::move(handler), log = log_](const UserCommandMessage& queued) {
    UserCommandMessage own(queued);
    try {
      gate->run([&] { handler(own); });
    } catch (...) {
      logHandlerFailure(log, own);
    }
  };
  const auto subscription = signal_.subscribe(type, std::move(delivery));
  std::lock_guard<std::mutex> lock(gatesLock_);
  gates_.emplace(GateKey(subscription.id, type), std::move(gate));
  return SubscriptionId{subscription.id, type};
}

void EventNotifier::unsubscribe(const SubscriptionId& subscription) {
  signal_.unsubscribe({subscription.id, subscription.type});
  std::shared_ptr<modules::DeliveryGate> gate;
  {
    std::lock_guard<std::mutex> lock(gatesLock_);
    auto found = gates_.find(GateKey(subscription.id, subscription.type));
    if (found == gates_.end()) return;
    gate = std::move(found->second);
    gates_.erase(found);
  }
  gate->close();  // no lock held: the handler may be running and calling into this notifier
}

void EventNotifier::publish(const UserCommandMessage& message) { signal_.emit(message.getUserCommandType(), message); }

void EventNotifier::sendRequest(const UserCommandMessage& message, UserCommandHandler callback) {
  if (!callback) throw std::invalid_argument("EventNotifier: empty response callback");
  {
    std::lock_guard<std::mutex> lock(responseLock_);
    responseCallbacks_[message.getId()] = std::move(callback);
  }
  publish(message);
}

void EventNotifier::sendResponse(const UserCommandMessage& message) {
  const std::string id = message.getId();
  UserCommandHandler callback;
  {
    std::lock_guard<std::mutex> lock(responseLock_);
    auto found = responseCallbacks_.find(id);
    if (found == responseCallbacks_.end()) return;
    // Taken out before the call, so two concurrent responses cannot both reach it.
    callback = std::move(found->second);
    responseCallbacks_.erase(found);
  }
  UserCommandMessage response(message);
  try {
    callback(response);
  } catch (...) {
    std::lock_guard<std::mutex> lock(responseLock_);
    responseCallbacks_.emplace(id, std::move(callback));  // a callback kept meanwhile stays
    throw;
  }
}
