/*
 * Creates sessions through the injected factory and keeps them in a map that is searched directly
 * by id and with a full scan by name. createSession hands its result to addSession, which rejects
 * null before anything reaches the map. Callers get shared pointers, so a session found here stays
 * alive in their hands even after another thread removes it from the map.
 */
#include "modules/SessionController.h"

#include <stdexcept>

SessionController::SessionController(SessionFactory factory) : factory_(std::move(factory)) {}

std::shared_ptr<ISession> SessionController::createSession(std::shared_ptr<IClientConnection> connection,
                                                           const std::string& name) {
  if (!factory_) throw std::logic_error("SessionController has no session factory");
  const SessionId id = SessionId::create();
  std::shared_ptr<ISession> session = factory_(id, name, std::move(connection));
  addSession(session);
  return session;
}

void SessionController::addSession(const std::shared_ptr<ISession>& session) {
  if (!session) throw std::invalid_argument("session pointer is null");
  const SessionId id = session->id();
  std::lock_guard<std::mutex> guard(lock_);
  // emplace leaves an existing entry alone, so with a duplicate id the first session stays
  // registered.
  sessions_.emplace(id, session);
}

void SessionController::removeSessionsByName(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  // erase returns the entry after the removed one, so the iterator is advanced only when nothing
  // was erased.
  for (auto entry = sessions_.begin(); entry != sessions_.end();) {
    if (entry->second && entry->second->name() == name)
      entry = sessions_.erase(entry);
    else
      ++entry;
  }
}

void SessionController::removeSession(const SessionId& id) {
  std::lock_guard<std::mutex> guard(lock_);
  sessions_.erase(id);
}

void SessionController::removeAllSessions() {
  std::lock_guard<std::mutex> guard(lock_);
  sessions_.clear();
}

std::vector<std::shared_ptr<ISession>> SessionController::findSessionsByName(const std::string& name) {
  std::vector<std::shared_ptr<ISession>> found;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& entry : sessions_)
    if (entry.second && entry.second->name() == name) found.push_back(entry.second);
  return found;
}

std::shared_ptr<ISession> SessionController::findSession(const SessionId& id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}
