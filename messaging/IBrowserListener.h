#pragma once
// IBrowserListener: what the messaging provider needs of the user process's browser websocket server
// (the user library's WSBrowserListener implements it and registers itself in the ServiceContainer
// under this interface as well as under its own type).
//
// - setVerifiedConnectionHandler(handler): the handler is called, on the server's I/O thread, with each
//   connection whose handshake with the page completed; an empty handler clears it (a connection
//   verified meanwhile stays with the server, unused). The server never holds its connection lock
//   while the handler runs.
// - setPortRange(range): adopts the ports the page sent (an empty port list is ignored), saves them in
//   the configuration and moves to them when the current port is not among them.
// - setServiceUrl(host): adopts the host name the page sent and listens on it anew.
// Both setters run on the messaging provider's thread; the server serialises them with its own start.

#include <functional>
#include <memory>
#include <string>

#include "messaging/IBrowserConnection.h"
#include "modules/WSBrowserPortRange.h"

class IBrowserListener {
 public:
  using verified_handler = std::function<void(std::shared_ptr<IBrowserConnection>)>;

  virtual ~IBrowserListener() = default;

  virtual void setVerifiedConnectionHandler(verified_handler handler) = 0;
  virtual void setPortRange(const WSBrowserPortRange& range) = 0;
  virtual void setServiceUrl(const std::string& host) = 0;
};
