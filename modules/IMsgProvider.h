#pragma once
// IMsgProvider: what the modules below the messaging service need of the user process's messaging
// provider (the module that holds the web page's messaging sessions). The provider registers itself in
// the ServiceContainer under this interface as well as under its own type.
//
// leaveAllSessions: every open messaging session (remote messaging or browser websocket) leaves its
// channel; the sessions stay known to the provider. Safe from any thread; does not throw.

class IMsgProvider {
 public:
  virtual ~IMsgProvider() = default;
  virtual void leaveAllSessions() = 0;
};
