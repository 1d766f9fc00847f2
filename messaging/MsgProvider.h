#pragma once
// MsgProvider: the process module of the user process through which every other module reaches the
// web pages' messaging sessions (module "MsgProvider"). It owns the session registry
// (MessagingService::MessagingSessionService) and adds:
//
// - the doors of ISessionMessaging: subscribe a context handler, unsubscribe it, publish a message on
//   the session it names, make every session leave. None of them throws: a failure is logged.
// - the arrival of a page's messaging configuration: an interactive request relayed by the agent link
//   (WSAgentInterface) may retune the browser websocket server (its "websocket" provider's port range
//   and service host) and opens a PubNub session; a browser connection whose handshake completed on the
//   browser server (IBrowserListener) opens a WebSocket session. A connection that cannot become a
//   session is closed after its error line.
// - per session, the set of originators whose messages reached a subscriber.
// - the end of a session: a presence event "timeout" or "leave" (exactly) publishes the user command
//   SESSION_TIMEOUT (28) with "originatorset" (the session's originators in ascending byte order,
//   joined by ",") and "sessionid", forgets the originators and closes the session.
//
// Registration: registerInContainer() puts the module into the ServiceContainer under
// ISessionMessaging, IMsgProvider and MsgProvider; the destructor takes out whichever still names it.
//
// Phases: initialize gives the registry the presence and error handlers; start binds the agent link's
// interactive-request callback (the agent link must be registered) and the browser server's
// verified-connection handler (without a registered browser server this is logged and browser
// sessions never open); stop unbinds both and stops every session, after which nothing opens a session
// and a presence event (a page's "leave" still on its way) is dropped with a debug line.
//
// Rules kept on outside input:
// - a "serviceurl" of the interactive request is handed to the browser server only when it is a
//   loopback host ("localhost", 127.0.0.0/8, "[::1]") with an optional port and nothing else; any
//   other is ignored with a warning;
// - the configuration text is never logged ("****"), nor is a page message's content.
//
// Threads: the doors run on their callers' threads; the subscribe wrapper, onPresenceEvent and
// onChannelError on the channels' delivery workers (they never throw, and closing a session only queues
// its stop on the registry's worker); onInteractiveRequest on the agent link's thread;
// onNewBrowserConnection on the browser server's I/O thread. The module's mutex guards the originator
// table, and the registry's departure in the destructor against a presence event's closeSession (which
// only queues); it is never held while a handler, the notifier or any other step of the registry runs,
// so a handler may publish or subscribe itself.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "logging/Logger.h"
#include "messaging/IBrowserConnection.h"
#include "messaging/ISessionMessaging.h"
#include "messaging/MessagingError.h"
#include "messaging/PresenceEvent.h"
#include "modules/base/IProcessModule.h"

namespace MessagingService {
class MessagingSessionService;
}

class MsgProvider : public ISessionMessaging, public IProcessModule {
 public:
  MsgProvider();
  // For the tests: a registry of the caller's.
  explicit MsgProvider(std::shared_ptr<MessagingService::MessagingSessionService> service);
  ~MsgProvider() override;
  MsgProvider(const MsgProvider&) = delete;
  MsgProvider& operator=(const MsgProvider&) = delete;

  void registerInContainer();

  std::string getModuleName() override { return "MsgProvider"; }
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override {}

  void subscribe(const std::string& context, message_handler handler) override;
  void unsubscribe(const std::string& context) override;
  void publish(const MessagingService::SessionMessage& message) override;
  void leaveAllSessions() override;

  virtual void registerErrorHandler();
  virtual void registerPresenceHandler();
  virtual void onChannelError(const messaging::messaging_error& error, const std::string& sessionId);
  virtual void onPresenceEvent(const messaging::presence_event& event, const std::string& sessionId);
  virtual void sessionTimeout(const std::string& sessionId);
  virtual void forgetSession(const std::string& sessionId);
  virtual void bindBrowserListener();
  virtual void unbindBrowserListener();
  virtual void onWebsocketInfo(const std::string& configuration);

  // The agent link's interactive-request callback: the decoded configuration text.
  void onInteractiveRequest(const std::string& configuration);
  // The browser server's verified-connection handler. A connection it cannot take is closed, with an
  // error line while the module runs and a debug line once it is stopped.
  void onNewBrowserConnection(const std::shared_ptr<IBrowserConnection>& connection);

  const std::shared_ptr<MessagingService::MessagingSessionService>& service() const { return service_; }

 private:
  void recordOriginator(const MessagingService::SessionMessage& message);

  std::shared_ptr<MessagingService::MessagingSessionService> service_;
  LoggerPtr log_;
  std::mutex mutex_;
  std::map<std::string, std::set<std::string>> originators_;
  std::atomic<bool> stopped_{false};
};
