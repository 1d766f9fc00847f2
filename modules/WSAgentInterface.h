#pragma once
// WSAgentInterface: the user process's link to the transfer client (module "WSAgentInterface",
// registered under its own type). It owns the process's connector (WSUserConnector), opens a session
// named "TessarinUser" on every new connection, stamps every frame it sends with the current session
// id, and routes the frames it receives by their "type":
//
//   "session_event"            "begun": the id becomes the link's session id, the state
//                              SESSION_IN_PROGRESS, and the user interface hears of it; else nothing
//   "transfer_event",          the transfer event delegator (ITransferEventDelegator)
//   "transfer_progress_event"
//   "system_status"            the user interface's system-status handler
//   "rmtcmd", "rmtresp"        the remote command channel (IRemoteCmdChannel), from the "payload" text
//   "interactive_request"      the Base64 "payload" decoded, to the interactive-request callback
//
// Frames are handled one at a time in arrival order (the connector's delivery worker), and the
// connected and closed notifications take their place in that order. When a connection closes the
// user interface hears "ended" with the last session id; the id is kept, so the next "begin_session"
// carries it until the client answers with a new one. The connector reconnects by itself.
//
// stop sends what is already queued, then removes the connector's callbacks before stopping it, so a
// stop reports no "ended". A state change of a notification that arrives after its connection has
// closed is not applied: the state moves only from CONNECTED to BEGINNING_SESSION (and only then is
// "begin_session" posted, so a connection begins one session however often it is notified) and from
// BEGINNING_SESSION to SESSION_IN_PROGRESS.
//
// Locks: the handler lock guards the two user-interface handlers and is held while one is called; the
// callback lock likewise for the interactive-request callback. Neither handler may set or remove
// handlers of the link from inside its call.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "modules/WSConnectorMessageDispatcher.h"
#include "modules/WSUserConnector.h"
#include "modules/base/IProcessModule.h"

class AppEnvironment;
class ISessionEventHandler;
class ISystemStatusEventHandler;
class ITransferEventDelegator;
class SessionEvent;
class SystemStatusEvent;

namespace fileops {
class FilePath;
}

class WSAgentInterface : public WSConnectorMessageDispatcher, public IProcessModule {
 public:
  using InteractiveRequestCallback = std::function<void(const std::string&)>;

  // The connector on the application's folder layout.
  explicit WSAgentInterface(std::shared_ptr<AppEnvironment> environment);
  explicit WSAgentInterface(const fileops::FilePath& basePath);
  ~WSAgentInterface() override;

  std::string getModuleName() override { return "WSAgentInterface"; }
  void initialize() override;
  void start() override;
  void stop() override;
  void cleanup() override;

  bool sendJson(const Json::Value& value) override;

  virtual void setSessionEventHandler(ISessionEventHandler* handler);
  virtual void removeSessionEventHandler();
  virtual void setSystemStatusEventHandler(ISystemStatusEventHandler* handler);
  virtual void removeSystemStatusEventHandler();
  virtual void setInteractiveRequestCallback(InteractiveRequestCallback callback);
  virtual void clearInteractiveRequestCallback();
  virtual ITransferEventDelegator* transferEventDelegator();
  virtual void onSystemStatus(const SystemStatusEvent& event);
  virtual void onCommandRequest(const std::string& text);
  virtual void onCommandResponse(const std::string& text);

  const std::shared_ptr<WSUserConnector>& connector() const { return connector_; }

 private:
  void onConnected();
  void onClosed();
  void onSessionEvent(const Json::Value& frame);
  void onTransferEvent(const Json::Value& frame);
  void onProgressEvent(const Json::Value& frame);
  void onSystemStatusFrame(const Json::Value& frame);
  void onInteractiveRequest(const Json::Value& frame);
  void reportSessionEvent(const SessionEvent& event);

  std::shared_ptr<WSUserConnector> connector_;
  LoggerPtr log_;
  std::mutex handlerLock_;
  ISessionEventHandler* sessionEventHandler_ = nullptr;
  ISystemStatusEventHandler* systemStatusHandler_ = nullptr;
  std::mutex callbackLock_;
  InteractiveRequestCallback interactiveRequestCallback_;
};
