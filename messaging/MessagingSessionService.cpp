/*
 * Keeps the open sessions by id and the handlers that each new session receives. A session is
 * made, configured, registered, given the handlers and set listening under mutex_; start follows
 * without the mutex. Closing takes a session out of the map at once and leaves stop and release to
 * the pool's worker. Releasing a session joins its channels' workers, whose handlers may want
 * mutex_, so sessions are let go outside the lock. Once stopped_ is set, no new session is
 * accepted.
 */
#include "messaging/MessagingSessionService.h"

#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "logging/LogText.h"
#include "messaging/PubNubSession.h"
#include "messaging/ReleaseOffDeliveryThread.h"
#include "messaging/WebSocketSession.h"

namespace MessagingService {

namespace {

// The configuration holds tokens and the key: every line shows this in its place.
const char kHidden[] = "****";

}  // namespace

// The pool is shared so that held can keep a weak reference to it, which may outlast the service.
MessagingSessionService::MessagingSessionService()
    : pool_(std::make_shared<task_pool>(1)), log_(logger::get_logger("MessagingSessionService")) {}

MessagingSessionService::~MessagingSessionService() {
  std::unordered_map<std::string, session_ptr> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After stopAllSessions the sessions are stopped but still in the map, so only their release
    // is left to do.
    if (!stopped_)
      for (auto& entry : sessions_) destroySession(*entry.second, entry.first);
    stopped_ = true;
    // Moved out and not cleared here: a release waits for channel workers, and a worker waiting
    // for mutex_ in a handler would never finish.
    sessions.swap(sessions_);
  }
  stopTaskPool();
  // Released here, while the service is whole: releasing a session joins its channels' workers, whose
  // last handler calls may still look for sessions.
  sessions.clear();
}

// Wraps a session so that its release can be passed to the pool's worker. The callback holds the
// pool weakly, because sessions may outlive it.
MessagingSessionService::session_ptr MessagingSessionService::held(session_ptr session) const {
  std::weak_ptr<task_pool> pool = pool_;
  return messaging::release_off_delivery_thread(std::move(session), [pool](std::function<void()> release) {
    if (const auto worker = pool.lock())
      if (worker->try_submit(release)) return;
    // The worker is gone (the service is stopped): a thread of its own.
    std::thread(std::move(release)).detach();
  });
}

std::shared_ptr<PubNubSession> MessagingSessionService::makePubNubSession() { return std::make_shared<PubNubSession>(); }

std::shared_ptr<WebSocketSession> MessagingSessionService::makeWebSocketSession() {
  return std::make_shared<WebSocketSession>();
}

void MessagingSessionService::onPubNubSessionCreated(const std::string& configuration) {
  const session_ptr session = newPubNubSession(configuration);
  // Null stands for a refusal or failure that newPubNubSession has already logged.
  if (!session) return;
  if (log_->is_enabled(logger::info)) log_->info("Created PubNub session: ", logger::escaped(session->id()));
  startSession(session, "PubNub");
}

void MessagingSessionService::onWebSocketSessionCreated(const std::shared_ptr<IBrowserConnection>& connection) {
  const session_ptr session = newWebSocketSession(connection);
  if (!session) return;
  if (log_->is_enabled(logger::info)) log_->info("Created WebSocket session: ", logger::escaped(session->id()));
  startSession(session, "WebSocket");
}

// Runs when the session is registered and listening already, so a failed start has to undo the
// registration.
void MessagingSessionService::startSession(const session_ptr& session, const char* kind) {
  try {
    session->start();
  } catch (const std::exception& e) {
    log_->error("Failed to start ", kind, " session: ", logger::escaped(session->id()), ", error: ", e.what(),
                "; closing it");
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(session->id());
    // Without the mutex until here, the session may have been closed, or its id taken by another
    // one; then there is nothing of this session left to undo.
    if (found == sessions_.end() || found->second.get() != session.get()) return;
    // Stopped here, not on the worker: the session listens already, and a frame that comes before a
    // queued stop ran would reach its handlers through a stack that never switched to its encryption.
    // Only the release is left to the worker.
    if (!stopped_) destroySession(*session, session->id());
    pool_->submit([taken = removeSession(session->id())]() mutable { taken.reset(); });
  }
}

// Returns null instead of throwing a std::exception: when stopped, at the limit, on an id in use,
// or on a failure, each with its own log line.
std::shared_ptr<MessagingSession> MessagingSessionService::newPubNubSession(const std::string& configuration) {
  if (log_->is_enabled(logger::trace)) log_->trace("newPubNubSession start");
  // Declared before the lock: a session that is not kept is released after the mutex.
  std::shared_ptr<PubNubSession> session;
  session_ptr result;
  // Declared outside the try, so that the catch block can name the session and look it up.
  std::string id;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      // The application is stopping: the normal end of a request still on its way.
      if (log_->is_enabled(logger::debug))
        log_->debug("Not creating a PubNub session from config: ", kHidden, ": the messaging service is stopped");
    } else if (pubNubSessionCount() >= MAX_PUBNUB_SESSIONS) {
      log_->error("Not creating a PubNub session from config: ", kHidden, ": ", MAX_PUBNUB_SESSIONS,
                  " PubNub sessions are open already");
    } else {
      session = makePubNubSession();
      session->configure(configuration);
      id = session->id();
      // A session of either kind blocks the id here, whereas newWebSocketSession closes a PubNub
      // session that is in its way.
      if (getSession(id)) {
        log_->error("Not creating a PubNub session with id: ", logger::escaped(id), " from config: ", kHidden, ": a ",
                    isKind<WebSocketSession>(id) ? "WebSocket" : "PubNub", " session of that id is open");
        // Never registered, so it is stopped directly; the local pointer releases it after the
        // mutex.
        session->stop();
      } else {
        if (log_->is_enabled(logger::debug))
          log_->debug("Create new PubNub session with id: ", logger::escaped(id), " from config: ", kHidden);
        const session_ptr kept = held(session);
        // Registered and subscribed before listen, so that the first message finds its handlers
        // and a reply finds the session in the map.
        addSession(kept, id);
        applySubscriptions(*kept);
        kept->listen();
        result = kept;
      }
    }
  } catch (const std::exception& e) {
    log_->error("Failed to start PubNub session: ", logger::escaped(id), " with config: \"", kHidden, "\", error: ",
                e.what());
    // A session registered before the failure is taken out and stopped again.
    std::lock_guard<std::mutex> lock(mutex_);
    // Unwinding the try block released the mutex, so the id may belong to another session by now;
    // comparing the pointers keeps that one open.
    const auto found = sessions_.find(id);
    if (session && found != sessions_.end() && found->second.get() == session.get()) closeSessionLocked(id);
    result.reset();
  }
  if (log_->is_enabled(logger::trace)) log_->trace("newPubNubSession end");
  return result;
}

// Unlike newPubNubSession, reports refusals by throwing to its caller, which receives no null.
std::shared_ptr<MessagingSession> MessagingSessionService::newWebSocketSession(
    const std::shared_ptr<IBrowserConnection>& connection) {
  if (log_->is_enabled(logger::trace)) log_->trace("newWebSocketSession start");
  // Declared before the lock: a session that is not kept is released after the mutex.
  std::shared_ptr<WebSocketSession> session;
  session_ptr kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) throw std::runtime_error("the messaging service is stopped");
    session = makeWebSocketSession();
    session->configure(connection);
    const std::string id = session->id();
    if (isKind<PubNubSession>(id)) {
      if (log_->is_enabled(logger::debug)) log_->debug("Close existing PubNub session: ", logger::escaped(id));
      // The stop is only queued, but the id leaves the map at once, so the check below and
      // addSession find it free.
      closeSessionLocked(id);
    }
    // The session that holds the id stays as it is; the newcomer is dropped.
    if (isKind<WebSocketSession>(id)) throw std::runtime_error("Duplicate websocket session");
    if (log_->is_enabled(logger::debug)) log_->debug("Create new WebSocket session: ", logger::escaped(id));
    kept = held(session);
    addSession(kept, id);
    applySubscriptions(*kept);
    kept->listen();
  }
  if (log_->is_enabled(logger::trace)) log_->trace("newWebSocketSession end");
  return kept;
}

void MessagingSessionService::subscribe(const std::string& context, context_handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_->is_enabled(logger::trace)) log_->trace("Subscribe to ", logger::escaped(context), " channel");
  // Kept for sessions made later, which get it from applySubscriptions; a second call for the same
  // context replaces the handler. Of the present sessions, only active ones are subscribed now.
  contextHandlers_[context] = handler;
  for (auto& entry : sessions_)
    if (entry.second->isActive()) entry.second->subscribe(context, handler);
}

void MessagingSessionService::unsubscribeContext(const std::string& context) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (log_->is_enabled(logger::trace)) log_->trace("Unsubscribe from ", logger::escaped(context), " channel");
  contextHandlers_.erase(context);
  for (auto& entry : sessions_)
    if (entry.second->isActive()) entry.second->unsubscribe(context);
}

// Holds the mutex only for the lookup. The copied pointer keeps the session alive while it
// publishes, even if it is closed meanwhile, and a slow channel does not hold up the service.
void MessagingSessionService::publish(const SessionMessage& message) {
  session_ptr session;
  {
    if (log_->is_enabled(logger::trace)) log_->trace("publish: Acquiring mutex lock");
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_->is_enabled(logger::trace)) log_->trace("publish: Getting session from map");
    session = getSession(message.session);
  }
  if (!session) {
    if (log_->is_enabled(logger::trace)) log_->trace("publish: No session found, will not publish message");
    return;
  }
  session->publish(message);
}

void MessagingSessionService::registerErrorHandler(error_handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorHandler_ = handler;
  // Goes to every session, active or not, unlike a context subscription.
  for (auto& entry : sessions_) entry.second->setErrorHandler(handler);
}

void MessagingSessionService::registerPresenceHandler(presence_handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  presenceHandler_ = handler;
  for (auto& entry : sessions_) entry.second->setPresenceHandler(handler);
}

void MessagingSessionService::closeSession(const std::string& id) {
  if (log_->is_enabled(logger::trace)) log_->trace("Attempting to close session: ", logger::escaped(id));
  std::lock_guard<std::mutex> lock(mutex_);
  closeSessionLocked(id);
}

// With `only` given, closes the session only if the map still holds that very object under the id.
// The caller holds mutex_.
void MessagingSessionService::closeSessionLocked(const std::string& id, const MessagingSession* only) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end() || (only && found->second.get() != only)) {
    if (log_->is_enabled(logger::debug))
      log_->debug("Cannot close session: ", logger::escaped(id), ". It does not exist");
    return;
  }
  // Taken out before the task is queued: from here on publish no longer finds it, and the id can
  // be used again before the stop has run.
  session_ptr session = removeSession(id);
  pool_->submit([this, id, session]() mutable {
    destroySession(*session, id);
    session.reset();
  });
}

void MessagingSessionService::leaveAllSessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A session that fails to leave is logged and the rest still leave. All stay registered, since
  // leaving is not closing.
  for (auto& entry : sessions_) {
    try {
      entry.second->leave();
    } catch (const std::exception& e) {
      log_->error("Leaving session ", logger::escaped(entry.first), " failed: ", e.what());
    }
  }
}

void MessagingSessionService::stopAllSessions() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call returns here, so no session is stopped twice by it.
    if (stopped_) return;
    stopped_ = true;
    for (auto& entry : sessions_) destroySession(*entry.second, entry.first);
  }
  // Outside the mutex, because a queued task may release a session and so wait for a handler that
  // needs mutex_.
  stopTaskPool();
}

void MessagingSessionService::stopTaskPool() {
  pool_->stop();
  // A thread cannot join itself, so a call that comes from the worker only stops the pool.
  if (!pool_->is_worker()) pool_->join();
}

// Stops the session but leaves the map alone. A std::exception ends here in the log, so that the
// loops of the callers go on to the next session.
void MessagingSessionService::destroySession(MessagingSession& session, const std::string& id) {
  if (log_->is_enabled(logger::info)) log_->info("Destroying the session: ", logger::escaped(id));
  try {
    session.stop();
  } catch (const std::exception& e) {
    log_->error("Stopping session ", logger::escaped(id), " failed: ", e.what());
  }
}

// From here to pubNubSessionCount the helpers that use sessions_ take no lock: the caller holds
// mutex_, which is not recursive, so locking again would hang.
void MessagingSessionService::addSession(session_ptr session, const std::string& id) { sessions_[id] = std::move(session); }

MessagingSessionService::session_ptr MessagingSessionService::getSession(const std::string& id) const {
  const auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

MessagingSessionService::session_ptr MessagingSessionService::removeSession(const std::string& id) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) return nullptr;
  // Moved out before the erase, so that erasing destroys an empty pointer and the caller decides
  // where the session is released.
  session_ptr session = std::move(found->second);
  sessions_.erase(found);
  return session;
}

void MessagingSessionService::applySubscriptions(MessagingSession& session) {
  for (const auto& entry : contextHandlers_) session.subscribe(entry.first, entry.second);
  // An empty handler is skipped here, so a new session keeps its own default until one is
  // registered.
  if (errorHandler_) session.setErrorHandler(errorHandler_);
  if (presenceHandler_) session.setPresenceHandler(presenceHandler_);
}

// False for an unknown id as well as for the other kind, so a false answer does not mean that the
// id is free.
template <typename Kind> bool MessagingSessionService::isKind(const std::string& id) const {
  const auto found = sessions_.find(id);
  return found != sessions_.end() && dynamic_cast<const Kind*>(found->second.get()) != nullptr;
}

std::size_t MessagingSessionService::pubNubSessionCount() const {
  std::size_t count = 0;
  for (const auto& entry : sessions_)
    if (dynamic_cast<const PubNubSession*>(entry.second.get())) ++count;
  return count;
}

std::size_t MessagingSessionService::sessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

// The locking form of isKind, for callers that do not hold mutex_; code inside the lock uses
// isKind itself.
bool MessagingSessionService::isPubNubSession(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isKind<PubNubSession>(id);
}

bool MessagingSessionService::isWebSocketSession(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isKind<WebSocketSession>(id);
}

}  // namespace MessagingService
