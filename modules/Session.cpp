/*
 * Ties one peer's connection to the transfer event bus: construction registers the object as
 * handler for both event kinds, each delivered event is turned into a JSON frame and sent, and
 * destruction takes the registrations back. broker_ doubles as the subscribed flag and is read and
 * written only under subscriptionMutex_. Frames and direct sends share one path, which turns the
 * weak connection into a shared one for the length of the send.
 */
#include "modules/Session.h"

#include "modules/EventSubscriberList.h"
#include "modules/JsonConverter.h"
#include "modules/base/ServiceContainer.h"

Session::Session(std::string id, std::string name, std::shared_ptr<IClientConnection> connection)
    : log_(logger::get_logger("Session")), id_(std::move(id)), connection_(connection), name_(std::move(name)) {
  // Runs last, with every member initialised, because the bus may deliver to this object before
  // the constructor returns.
  subscribeTransferEvents();
}

Session::~Session() { unsubscribeTransferEvents(); }

SessionController::SessionFactory Session::factory() {
  return [](const SessionId& id, const std::string& name, std::shared_ptr<IClientConnection> connection) {
    return std::make_shared<Session>(id.toString(), name, std::move(connection));
  };
}

void Session::subscribeTransferEvents() {
  std::lock_guard<std::mutex> guard(subscriptionMutex_);
  if (broker_ != nullptr) return;
  IAppTransferEventBroker* broker = ServiceContainer::resolve<IAppTransferEventBroker>();
  if (log_->is_enabled(logger::trace)) log_->trace("subscribed for transfer events");
  broker->registerTransferEventHandler(this);
  // If the second registration fails, the first is taken back: broker_ is still null and a
  // throwing constructor runs no destructor, so the bus would otherwise keep a pointer to a dead
  // object.
  try {
    broker->registerProgressEventHandler(this);
  } catch (...) {
    broker->removeTransferEventHandler(this);
    throw;
  }
  broker_ = broker;
}

void Session::unsubscribeTransferEvents() {
  std::lock_guard<std::mutex> guard(subscriptionMutex_);
  if (broker_ == nullptr) return;
  if (log_->is_enabled(logger::trace)) log_->trace("unsubscribed from transfer events");
  // broker_ is only compared until the registered bus proves to be the same object; isRegistered
  // comes first because resolve throws when nothing is registered.
  const bool busStillRegistered = ServiceContainer::isRegistered<IAppTransferEventBroker>() &&
                                  ServiceContainer::resolve<IAppTransferEventBroker>() == broker_;
  if (busStillRegistered) {
    broker_->removeTransferEventHandler(this);
    broker_->removeProgressEventHandler(this);
  } else {
    EventSubscriberList<std::shared_ptr<AppTransferEvent>>::instance().unsubscribe(getEventHandlerId());
    EventSubscriberList<std::shared_ptr<AppTransferProgressEvent>>::instance().unsubscribe(getProgressHandlerId());
    setEventHandlerId(0);
    setProgressHandlerId(0);
  }
  broker_ = nullptr;
}

std::shared_ptr<IClientConnection> Session::lockConnection() const {
  std::shared_ptr<IClientConnection> connection = connection_.lock();
  if (!connection)
    log_->error("Cannot send send message to session with name ", name_, ", and id ", id_.toString(),
                " because the connection is gone");
  return connection;
}

bool Session::send(const Json::Value& value) {
  const std::shared_ptr<IClientConnection> connection = lockConnection();
  return connection && connection->sendJson(value);
}

bool Session::send(const std::string& text) {
  const std::shared_ptr<IClientConnection> connection = lockConnection();
  return connection && connection->send(text);
}

void Session::handleTransferEvent(std::shared_ptr<AppTransferEvent> event) {
  Json::Value frame;
  JsonConverter<AppTransferEvent>().format(event, frame);
  send(frame);
}

void Session::handleTransferProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) {
  Json::Value frame;
  JsonConverter<AppTransferProgressEvent>().format(event, frame);
  send(frame);
}
