#pragma once
// ISession: one peer process's session on the local link ("TessarinUser", "TessarinWatchdog"), as the
// transfer client keeps it. id and name are fixed for the session's life. The sends answer true when
// the message went out and false, after logging why, when the session's connection is gone or refused
// it; they never throw.

#include <string>

#include <json/value.h>

#include "modules/SessionId.h"

class ISession {
 public:
  virtual ~ISession() = default;
  virtual SessionId id() const = 0;
  virtual std::string name() const = 0;
  virtual bool send(const Json::Value& value) = 0;
  virtual bool send(const std::string& text) = 0;
};
