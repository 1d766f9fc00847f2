#pragma once
// SessionEvent: a local-link session began or ended. The transfer client sends it as a
// "session_event" frame; the peers read it to learn their session id. A plain copyable value.

#include <cstdint>
#include <string>

class SessionEvent {
 public:
  enum State : std::int32_t { BEGUN = 0, ENDED = 1 };

  explicit SessionEvent(State state) : state_(state) {}
  SessionEvent(State state, std::string sessionId) : state_(state), sessionId_(std::move(sessionId)) {}

  State getState() const { return state_; }
  void setState(State state) { state_ = state; }
  const std::string& getSessionId() const { return sessionId_; }
  void setSessionId(const std::string& sessionId) { sessionId_ = sessionId; }

 private:
  State state_;
  std::string sessionId_;
};
