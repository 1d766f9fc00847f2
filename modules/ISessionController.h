#pragma once
// ISessionController: the registry of the local-link sessions of a process, ordered by session id.
// Every operation may be called from any thread; see SessionController for the locking.

#include <memory>
#include <string>
#include <vector>

#include "modules/IClientConnection.h"
#include "modules/ISession.h"
#include "modules/SessionId.h"

class ISessionController {
 public:
  virtual ~ISessionController() = default;
  // A new session with a new random id for that peer name and connection, registered and returned.
  virtual std::shared_ptr<ISession> createSession(std::shared_ptr<IClientConnection> connection,
                                                  const std::string& name) = 0;
  virtual void removeSessionsByName(const std::string& name) = 0;
  virtual void removeSession(const SessionId& id) = 0;
  virtual void removeAllSessions() = 0;
  // The sessions of that peer name, in ascending id order.
  virtual std::vector<std::shared_ptr<ISession>> findSessionsByName(const std::string& name) = 0;
  // The session of that id, or an empty pointer.
  virtual std::shared_ptr<ISession> findSession(const SessionId& id) = 0;
};
