#pragma once
// SessionController: the session registry module ("SessionController", registered as
// ISessionController). The transfer client's local server creates a session per "begin_session" and
// removes it on "end_session"; the remote command channel finds the sessions of a peer name to send
// to. The user process has the module too but creates no sessions.
//
// The registry holds one shared reference per session, in a map ordered by id text; a session lives as
// long as anybody holds it. Removing only drops the registry's reference.
//
// The sessions themselves are made by the session factory given at construction (the transfer client
// gives the one that makes its link sessions); createSession without a factory throws
// std::logic_error. Adding refuses a null session with std::invalid_argument "session pointer is
// null" and never replaces a session already registered under the same id.
//
// Lock: one mutex over the map. createSession makes the id and the session without it and takes it
// only to insert; every other operation holds it for its whole run, the calls of ISession::id and
// ISession::name and the release of removed sessions included, so a session destroyed by a removal is
// destroyed under the mutex: nothing a session does on destruction may call back into the registry.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/ISessionController.h"
#include "modules/base/IProcessModule.h"

class SessionController : public IProcessModule, public ISessionController {
 public:
  using SessionFactory =
      std::function<std::shared_ptr<ISession>(const SessionId&, const std::string&, std::shared_ptr<IClientConnection>)>;

  explicit SessionController(SessionFactory factory = SessionFactory());
  ~SessionController() override = default;

  std::string getModuleName() override { return "SessionController"; }
  void initialize() override {}
  void start() override {}
  // Empties the registry.
  void stop() override { removeAllSessions(); }
  void cleanup() override {}

  std::shared_ptr<ISession> createSession(std::shared_ptr<IClientConnection> connection,
                                          const std::string& name) override;
  void removeSessionsByName(const std::string& name) override;
  void removeSession(const SessionId& id) override;
  void removeAllSessions() override;
  std::vector<std::shared_ptr<ISession>> findSessionsByName(const std::string& name) override;
  std::shared_ptr<ISession> findSession(const SessionId& id) override;

 protected:
  // Registers a session made elsewhere (see the contract above).
  void addSession(const std::shared_ptr<ISession>& session);

 private:
  SessionFactory factory_;
  std::map<SessionId, std::shared_ptr<ISession>> sessions_;
  std::mutex lock_;
};
