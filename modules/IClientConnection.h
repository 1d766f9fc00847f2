#pragma once
// IClientConnection: one accepted connection of the transfer client's local server, as its session
// and the message dispatcher see it.
//
// Both sends hand one text message to the websocket library and answer whether it took it; they may
// be called from any thread (the connection serialises them) and never throw.
//
// The connection carries the link session begun on it: a strong reference (the session holds only a
// weak one back), empty until begin_session and again after end_session or the close. The member is
// guarded by a lock of its own, so the dispatcher on the server's I/O thread and the server's shutdown
// clean-up on another thread may read and replace it at the same time; a session that a replacement
// lets go is released after that lock, so its destructor may send or unsubscribe freely.

#include <memory>
#include <string>

#include <json/value.h>

class ISession;

class IClientConnection {
 public:
  virtual ~IClientConnection() = default;
  // Sends the text as one text message.
  virtual bool send(const std::string& text) = 0;
  // Sends the value written compactly on one line, ended by a line feed.
  virtual bool sendJson(const Json::Value& value) = 0;

  // The session begun on this connection, or an empty pointer.
  virtual std::shared_ptr<ISession> session() const = 0;
  // Replaces the session (an empty pointer clears it).
  virtual void setSession(std::shared_ptr<ISession> session) = 0;
  // Empties the member and answers what it held, in one step.
  virtual std::shared_ptr<ISession> takeSession() = 0;
};
