#pragma once
// What the server connectors dial: the engine adapter of a transfer, reduced to the two operations a
// connection needs. Called on the transfer's run thread only.

#include <string>

namespace Plx {

class ITransferEngine {
 public:
  virtual ~ITransferEngine() = default;
  // Stores urlList as property url_list, creates an engine session and connects. 0 when a control
  // channel is up and logged on; 1 no session (or cancelled before connecting); 2 every fallback entry
  // tried; 3 the connection failed (taken as an authentication failure); any other value is the
  // load-balancer probe's result.
  virtual int connect(const std::string& urlList) = 0;
  // Sets property ca_certificate for the next connection; an empty text clears it, so a server
  // without a certificate of its own is never checked against the previous server's.
  virtual void setCaCertificate(const std::string& pem) = 0;
};

}  // namespace Plx
