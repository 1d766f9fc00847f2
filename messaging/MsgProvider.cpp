/*
 * Bridges the process's modules and the session registry in service_: it passes calls on to the
 * registry and turns the registry's events into log lines and user commands. A page message runs
 * through the wrapper made in subscribe, which notes its originator in originators_ and then calls
 * the handler; a presence event later turns that record into the timeout command, drops it and
 * closes the session. New sessions arrive through the two callbacks bound in start. stopped_ shuts
 * those callbacks and the presence path before the sessions are stopped. mutex_ guards
 * originators_, and service_ while the destructor takes it away.
 */
#include "messaging/MsgProvider.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "messaging/IBrowserListener.h"
#include "messaging/MessageKeys.h"
#include "messaging/MessagingSessionService.h"
#include "messaging/PubNubConfig.h"
#include "messaging/PubNubUri.h"
#include "messaging/ServiceConfigSet.h"
#include "modules/WSAgentInterface.h"
#include "modules/WSBrowserPortRange.h"
#include "modules/base/IEventNotifier.h"
#include "modules/base/ServiceContainer.h"
#include "modules/base/UserCommandKeys.h"
#include "modules/base/UserCommandMessage.h"

namespace {

// Compares the registered pointer with this object first, so the destructor of one instance leaves
// the entry of another in place, for example one registered later under the same interface.
template <typename T> void unregisterIfNamed(T* object) {
  if (ServiceContainer::isRegistered<T>() && ServiceContainer::resolve<T>() == object) ServiceContainer::unregister<T>();
}

}  // namespace

MsgProvider::MsgProvider() : MsgProvider(std::make_shared<MessagingService::MessagingSessionService>()) {}

// Binds nothing yet. The service must not be null, because the methods that forward to it use it
// without a check.
MsgProvider::MsgProvider(std::shared_ptr<MessagingService::MessagingSessionService> service)
    : service_(std::move(service)), log_(logger::get_logger("MsgProvider")) {}

MsgProvider::~MsgProvider() {
  unregisterIfNamed<ISessionMessaging>(this);
  unregisterIfNamed<IMsgProvider>(this);
  unregisterIfNamed<MsgProvider>(this);
  // The sessions go first: their channels' workers call into this module until they are joined. A
  // page's "leave" may be on its way while the registry goes: it finds the module stopped, or no
  // registry, or closes its session before the registry is taken away.
  stopped_ = true;
  // An explicit release is needed here: service_ is declared before mutex_ and originators_, so
  // left to member destruction it would go after them, while handlers on the delivery workers
  // could still use both.
  std::shared_ptr<MessagingService::MessagingSessionService> going;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    going.swap(service_);
  }
  // Runs after the lock is given up. Releasing the registry may wait for a delivery worker, and
  // that worker may itself be waiting for mutex_ in recordOriginator or onPresenceEvent.
  going.reset();
}

void MsgProvider::registerInContainer() {
  ServiceContainer::registerInstance<ISessionMessaging>(this);
  ServiceContainer::registerInstance<IMsgProvider>(this);
  ServiceContainer::registerInstance<MsgProvider>(this);
}

void MsgProvider::initialize() {
  registerPresenceHandler();
  registerErrorHandler();
}

void MsgProvider::start() { bindBrowserListener(); }

void MsgProvider::stop() {
  // Set before unbinding, so a request or connection that arrives meanwhile is already turned
  // away.
  stopped_ = true;
  try {
    unbindBrowserListener();
  } catch (const std::exception& e) {
    // Logged and not passed on, so that the sessions are stopped even when unbinding fails.
    log_->error("Cannot unbind the browser listener: ", e.what());
  }
  service_->stopAllSessions();
}

void MsgProvider::subscribe(const std::string& context, message_handler handler) {
  try {
    // The originator is recorded before the handler runs, so it is kept for the timeout command
    // even if the handler throws.
    service_->subscribe(context, [this, handler = std::move(handler)](const MessagingService::SessionMessage& message) {
      recordOriginator(message);
      handler(message);
    });
  } catch (const std::exception& e) {
    log_->error("could not subscribe to ", logger::escaped(context), ": ", e.what());
  }
}

void MsgProvider::recordOriginator(const MessagingService::SessionMessage& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first message of a session creates its set; a repeated originator changes nothing. The
  // lock ends with this method, before the subscriber's handler is called.
  originators_[message.session].insert(message.originator);
}

void MsgProvider::unsubscribe(const std::string& context) {
  try {
    service_->unsubscribeContext(context);
  } catch (const std::exception& e) {
    log_->error("could not unsubscribe from ", logger::escaped(context), ": ", e.what());
  }
}

void MsgProvider::publish(const MessagingService::SessionMessage& message) {
  try {
    service_->publish(message);
  } catch (const std::exception& e) {
    log_->error("could not publish in session id: ", logger::escaped(message.session), ": ", e.what());
  } catch (...) {
    log_->error("could not publish in session id: ", logger::escaped(message.session));
  }
}

void MsgProvider::leaveAllSessions() { service_->leaveAllSessions(); }

void MsgProvider::registerErrorHandler() {
  service_->registerErrorHandler(
      [this](const messaging::messaging_error& error, const std::string& sessionId) { onChannelError(error, sessionId); });
}

void MsgProvider::registerPresenceHandler() {
  service_->registerPresenceHandler([this](const messaging::presence_event& event, const std::string& sessionId) {
    onPresenceEvent(event, sessionId);
  });
}

void MsgProvider::onChannelError(const messaging::messaging_error& error, const std::string& /*sessionId*/) {
  try {
    // An unreachable service is reported at trace level, all other channel errors at error level.
    // The level is checked before the text is escaped, so a suppressed line costs little.
    const logger::level level = error.type == messaging::messaging_error::SERVICE_UNREACHABLE ? logger::trace : logger::error;
    if (!log_->is_enabled(level)) return;
    const std::string text = logger::escaped(error.text);
    if (level == logger::trace)
      log_->trace("Error occurred in channel, error type: ", error.type, ", error msg: ", text);
    else
      log_->error("Error occurred in channel, error type: ", error.type, ", error msg: ", text);
  } catch (...) {
    // A channel's delivery worker must not see an exception of its error callback.
  }
}

void MsgProvider::onPresenceEvent(const messaging::presence_event& event, const std::string& sessionId) {
  try {
    const std::string id = logger::escaped(sessionId);
    if (log_->is_enabled(logger::trace))
      log_->trace("onPresenceEvent event: ", logger::escaped(event.action), ", session: ", id);
    // Other presence actions end here and leave the session and its originators untouched.
    if (event.action != MessageKeys::PRESENCE_TIMEOUT_KEY && event.action != MessageKeys::PRESENCE_LEAVE_KEY) return;
    // Once stopped, every session has been stopped already, and the registry may be going.
    if (stopped_) {
      if (log_->is_enabled(logger::debug)) log_->debug("Presence event of session ", id, " dropped: the module is stopped");
      return;
    }
    if (log_->is_enabled(logger::debug)) log_->debug("Handling presence timeout event for session: ", id);
    // The command carries the originators recorded so far: it is made before they are forgotten. The
    // session is closed whatever became of the command.
    try {
      sessionTimeout(sessionId);
    } catch (const std::exception& e) {
      log_->error("Cannot publish the session timeout of session ", id, ": ", e.what());
    }
    // Must come before the lock below: forgetSession takes the same mutex, which is not recursive.
    forgetSession(sessionId);
    // Under the lock: the destructor takes the registry away meanwhile (closeSession only queues).
    std::lock_guard<std::mutex> lock(mutex_);
    if (service_) service_->closeSession(sessionId);
  } catch (const std::exception& e) {
    log_->error("Handling a presence event of session ", logger::escaped(sessionId), " failed: ", e.what());
  } catch (...) {
    log_->error("Handling a presence event of session ", logger::escaped(sessionId), " failed");
  }
}

void MsgProvider::sessionTimeout(const std::string& sessionId) {
  UserCommandMessage command(SESSION_TIMEOUT);
  // A copy is taken under the lock, so joining and publishing run without it and a receiver of the
  // command may call back into this module. A session without recorded messages gives an empty
  // set, and the command is still published with an empty list.
  std::set<std::string> originators;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = originators_.find(sessionId);
    if (found != originators_.end()) originators = found->second;
  }
  std::string joined;
  // The set yields sorted, distinct names: messages from "beta", "alpha" and "beta" give
  // "alpha,beta". An empty originator sorts first and leaves no trace, since the comma is added
  // only once joined holds text.
  for (const std::string& originator : originators) {
    if (!joined.empty()) joined += ',';
    joined += originator;
  }
  command.setValue(UserCommandKeys::PRESENCE_TIMEOUT_ORIGINATOR_KEY, joined);
  command.setValue(UserCommandKeys::PRESENCE_TIMEOUT_SESSION_KEY, sessionId);
  ServiceContainer::resolve<IEventNotifier>()->publish(command);
}

void MsgProvider::forgetSession(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  originators_.erase(sessionId);
}

void MsgProvider::bindBrowserListener() {
  ServiceContainer::resolve<WSAgentInterface>()->setInteractiveRequestCallback(
      [this](const std::string& configuration) { onInteractiveRequest(configuration); });
  // The agent link's callback is already set at this point, so PubNub sessions can open without a
  // browser listener.
  if (!ServiceContainer::isRegistered<IBrowserListener>()) {
    log_->warning("No browser listener is registered: no browser websocket session can be opened");
    return;
  }
  ServiceContainer::resolve<IBrowserListener>()->setVerifiedConnectionHandler(
      [this](std::shared_ptr<IBrowserConnection> connection) { onNewBrowserConnection(connection); });
}

void MsgProvider::unbindBrowserListener() {
  if (ServiceContainer::isRegistered<WSAgentInterface>())
    ServiceContainer::resolve<WSAgentInterface>()->clearInteractiveRequestCallback();
  if (ServiceContainer::isRegistered<IBrowserListener>())
    ServiceContainer::resolve<IBrowserListener>()->setVerifiedConnectionHandler(nullptr);
}

void MsgProvider::onInteractiveRequest(const std::string& configuration) {
  if (stopped_) {
    if (log_->is_enabled(logger::debug)) log_->debug("Interactive request dropped: the module is stopped");
    return;
  }
  // Applied before the session is created from the same text. Its standard exceptions are caught
  // inside, so a bad websocket part does not keep the PubNub session from opening.
  onWebsocketInfo(configuration);
  try {
    service_->onPubNubSessionCreated(configuration);
  } catch (const std::exception& e) {
    log_->error("Error creating new session: ", e.what());
  }
}

void MsgProvider::onNewBrowserConnection(const std::shared_ptr<IBrowserConnection>& connection) {
  if (!connection) return;
  try {
    // Thrown to share the path of a failed creation: both end in the close below, while success
    // returns from inside the try block and leaves the connection open.
    if (stopped_) throw std::runtime_error("the module is stopped");
    service_->onWebSocketSessionCreated(connection);
    return;
  } catch (const std::exception& e) {
    // Refused because the application is stopping (this module or its service): the normal end of
    // a connection still on its way.
    if (!stopped_)
      log_->error("Error creating new ws session: ", e.what());
    else if (log_->is_enabled(logger::debug))
      log_->debug("Browser connection closed: ", e.what());
  } catch (...) {
    log_->error("Error creating new ws session");
  }
  try {
    connection->close();
  } catch (const std::exception& e) {
    log_->error("Cannot close the browser connection: ", e.what());
  }
}

void MsgProvider::onWebsocketInfo(const std::string& configuration) {
  try {
    if (log_->is_enabled(logger::debug)) log_->debug("Processing websocket info from interactive request");
    MessagingService::ServiceConfigSet configs;
    configs.parse(configuration);
    const auto config = configs.find(MessagingService::ServiceConfigSet::WEBSOCKET);
    if (!config) return;
    const Json::Value info = config->getProviderInfo();
    if (info.isNull()) return;
    if (!ServiceContainer::isRegistered<IBrowserListener>()) {
      log_->warning("No browser listener is registered: the websocket info of the interactive request is not applied");
      return;
    }
    IBrowserListener* listener = ServiceContainer::resolve<IBrowserListener>();
    WSBrowserPortRange range;
    // A range that cannot be read leaves the listener's current one in force. A range that can is
    // applied before the host is checked, so it stays even when the serviceurl is refused.
    if (range.fromJson(info)) listener->setPortRange(range);
    const Json::Value* url = JsonValueHelper::findMember(info, "serviceurl");
    if (url && url->isString()) {
      const std::string host = url->asString();
      // Both tests must pass: the first checks the form, host with optional port, the second where
      // it points. "localhost:8080" is taken; "example.com:8080" has the right form but is no
      // loopback host.
      if (!messaging::pub_nub_config::isHostAndPort(host) || !messaging::pub_nub_uri::is_loopback_host(host)) {
        log_->warning("Ignoring the serviceurl of the interactive request: it names no loopback host");
        return;
      }
      listener->setServiceUrl(host);
      if (log_->is_enabled(logger::debug)) log_->debug("Processing new serviceurl: ", logger::escaped(host));
    }
  } catch (const std::exception& e) {
    log_->error("Error processing websocket info from interactive request: ", e.what());
  }
}
