#pragma once
// MessagingService::MessagingSessionService: the registry of the user process's messaging sessions
// with web pages, one per session id, PubNub (remote messaging service) or WebSocket (browser
// connection). It keeps the context handlers, the error handler and the presence handler that the
// messaging provider registered and gives them to every session, open now or later; it opens sessions
// from the page's configuration, routes a message to be published to the session its `session` names,
// closes sessions and stops everything at shutdown.
//
// Opening:
// - onPubNubSessionCreated(text): a PubNub session from the configuration text (never logged: "****"
//   stands in its place). It is refused, with one error line and nothing opened, when the text makes no
//   usable session, when a session of its id is open already (either kind: the open one goes on), or
//   when MAX_PUBNUB_SESSIONS PubNub sessions are open; once the service is stopped (the application
//   stopping: the normal end of a request on its way) it is refused with a debug line. Nothing throws.
// - onWebSocketSessionCreated(connection): a WebSocket session on a verified browser connection. An
//   open PubNub session of the same id is closed and the WebSocket session takes the id. It throws
//   when no session can be made: std::runtime_error "Duplicate websocket session" when a WebSocket
//   session of the id is open (which is left as it was), the session's configuration error, or
//   std::runtime_error once the service is stopped; the caller closes the connection.
// - A new session is configured, registered, given the handlers and set listening under the mutex, so
//   no message can arrive before its handlers are in place; then it is started outside the mutex. A
//   session whose start fails (a key its encryption refuses) gets one error line and is stopped at
//   once, on the starting thread under the mutex, before it is taken out of the table: it serves no
//   request that follows, in the clear or otherwise (nothing reaches a handler, nothing is answered);
//   only its release waits for the worker.
//
// Closing: closeSession(id) takes the session out of the table at once (a publish for the id finds
// none from then on) and stops it on the service's own worker thread, in the order of the closes, so
// it may be called from a channel's delivery worker (a presence event). leaveAllSessions makes every
// session leave (they stay registered; no page request is carried out afterwards). stopAllSessions
// stops every session on the calling thread and then the worker (once: a second call does nothing);
// afterwards nothing opens a session.
//
// Lifetimes: sessions are shared; the table holds one reference, a publish under way or a queued
// close another. Every session is held so that its last reference, wherever it goes, is released off
// the channels' delivery workers (release_off_delivery_thread): there on the service's worker. The
// destructor stops every session, then releases them on the calling thread before its own members go.
//
// Locks: one plain mutex guards the table, the context handlers and the two stored handlers; it is
// never held while a session publishes, starts or is released.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/TaskPool.h"
#include "logging/Logger.h"
#include "messaging/IBrowserConnection.h"
#include "messaging/MessagingSession.h"

namespace MessagingService {

class PubNubSession;
class WebSocketSession;

class MessagingSessionService {
 public:
  static constexpr std::size_t MAX_PUBNUB_SESSIONS = 8;

  using session_ptr = std::shared_ptr<MessagingSession>;
  using context_handler = MessagingSession::context_handler;
  using error_handler = MessagingSession::error_handler;
  using presence_handler = MessagingSession::presence_handler;

  MessagingSessionService();
  virtual ~MessagingSessionService();
  MessagingSessionService(const MessagingSessionService&) = delete;
  MessagingSessionService& operator=(const MessagingSessionService&) = delete;

  virtual void onPubNubSessionCreated(const std::string& configuration);
  virtual void onWebSocketSessionCreated(const std::shared_ptr<IBrowserConnection>& connection);
  virtual void subscribe(const std::string& context, context_handler handler);
  // Exceptions of the session's publish pass to the caller.
  virtual void publish(const SessionMessage& message);
  virtual void registerErrorHandler(error_handler handler);
  virtual void registerPresenceHandler(presence_handler handler);
  virtual void closeSession(const std::string& id);
  virtual void stopAllSessions();
  void leaveAllSessions();
  void unsubscribeContext(const std::string& context);

  // The open sessions, for the provider's checks and the tests.
  std::size_t sessionCount() const;
  bool isPubNubSession(const std::string& id) const;
  bool isWebSocketSession(const std::string& id) const;

 protected:
  virtual std::shared_ptr<MessagingSession> newPubNubSession(const std::string& configuration);
  virtual std::shared_ptr<MessagingSession> newWebSocketSession(const std::shared_ptr<IBrowserConnection>& connection);
  virtual void stopTaskPool();
  virtual std::shared_ptr<PubNubSession> makePubNubSession();
  virtual std::shared_ptr<WebSocketSession> makeWebSocketSession();

 private:
  using task_pool = ts::ptl::task_pool<std::function<void()>>;

  // The caller holds the mutex for these.
  void addSession(session_ptr session, const std::string& id);
  session_ptr getSession(const std::string& id) const;
  session_ptr removeSession(const std::string& id);
  // Takes the id's session out and queues its stop; with `only`, only when it is that session.
  void closeSessionLocked(const std::string& id, const MessagingSession* only = nullptr);
  void applySubscriptions(MessagingSession& session);
  std::size_t pubNubSessionCount() const;
  template <typename Kind> bool isKind(const std::string& id) const;

  // Outside the mutex.
  void destroySession(MessagingSession& session, const std::string& id);
  // Starts a registered session; one that fails is closed.
  void startSession(const session_ptr& session, const char* kind);
  // The session held so that its last release never happens on a delivery worker.
  session_ptr held(session_ptr session) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, session_ptr> sessions_;
  std::unordered_map<std::string, context_handler> contextHandlers_;
  error_handler errorHandler_;
  presence_handler presenceHandler_;
  bool stopped_ = false;
  const std::shared_ptr<task_pool> pool_;
  const LoggerPtr log_;
};

}  // namespace MessagingService
