#pragma once
// Session: one peer process's session on the local link as the transfer client keeps it (the user
// library's "TessarinUser", the watchdog's "TessarinWatchdog", or whatever name the peer sent). Made by
// the session registry on begin_session (factory()), held by the registry and by its connection.
//
// It is the client's way to the peer: the remote command channel and the interactive-request relay
// send texts through it, and it forwards every transfer event and progress event of the transfer bus
// (IAppTransferEventBroker) as "transfer_event" and "transfer_progress_event" frames, for as long as it
// exists: it subscribes in its constructor and unsubscribes in its destructor.
//
// The connection is held weakly, so a closed connection is never kept alive by its session: a send
// after the connection has gone logs "Cannot send send message to session with name <name>, and id
// <id> because the connection is gone" at error level and answers false; nothing is queued or retried.
// Event handlers ignore the send result.
//
// Deliveries: the bus runs the handlers one at a time on its worker. Unsubscribing drops the
// deliveries still queued for the session and waits for one running on another thread, so none
// reaches a destroyed session. The subscriptions are removed through the bus registered in the
// ServiceContainer when it is still the one the session subscribed with; otherwise (the module set is
// being torn down) straight from the process-wide subscriber lists that the bus uses, so no handler of
// a destroyed session is ever left behind.
//
// A second subscribeTransferEvents while subscribed does nothing (the session could not remove a
// subscription whose id it no longer holds). id, name and connection never change; the subscription
// state has a mutex of its own, never held while a delivery runs.

#include <memory>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "modules/IAppTransferEventBroker.h"
#include "modules/IAppTransferEventHandler.h"
#include "modules/IClientConnection.h"
#include "modules/ISession.h"
#include "modules/SessionController.h"

class Session : public ISession, public IAppTransferEventHandler {
 public:
  // Subscribes with the bus registered as IAppTransferEventBroker; throws std::out_of_range "invalid
  // map<K, T> key" when none is registered.
  Session(std::string id, std::string name, std::shared_ptr<IClientConnection> connection);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // What SessionController is given to make the client's sessions.
  static SessionController::SessionFactory factory();

  SessionId id() const override { return id_; }
  std::string name() const override { return name_; }
  bool send(const Json::Value& value) override;
  bool send(const std::string& text) override;
  virtual void subscribeTransferEvents();
  virtual void unsubscribeTransferEvents();

  void handleTransferEvent(std::shared_ptr<AppTransferEvent> event) override;
  void handleTransferProgressEvent(std::shared_ptr<AppTransferProgressEvent> event) override;

  // The connection, or an empty pointer after the error line above.
  std::shared_ptr<IClientConnection> lockConnection() const;

 private:
  LoggerPtr log_;
  const SessionId id_;
  const std::weak_ptr<IClientConnection> connection_;
  const std::string name_;
  std::mutex subscriptionMutex_;
  IAppTransferEventBroker* broker_ = nullptr;  // the bus subscribed with; null while not subscribed
};
