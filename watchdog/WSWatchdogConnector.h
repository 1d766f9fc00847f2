#pragma once
// WSWatchdogConnector: the watchdog's connector to the transfer client (127.0.0.1 at the configured
// api-port, mutual TLS with the transfer client's own certificate, WSConnector). A connection thread
// keeps the link up for as long as the watchdog runs:
//
//   loop, until the stop:  NOT_CONNECTED or FAILED_NOT_CONNECTED -> an attempt (after a failure, the
//                          retry pause first); CONNECTED -> onConnected; then the look pause.
//
// Both pauses last the retry pause (3000 ms; tests shorten it with setRetryPause). The look pause is cut short by the
// stop, a closed link and a link that opened (so the session begins at once); the retry pause by the
// stop and a closed link. Both end as well once the client publishes its port anew while the link is
// down (WSConnector): it has begun to listen. Otherwise a failed attempt is repeated about every two
// pauses (6 s), a client that does not run is tried indefinitely, and a closed link is redialled at
// once.
//
// onConnected writes "Connected to the TessarinClient" the first time in the connector's life and
// hands the connected notification to the owner's callback; the owner moves the state on to
// BEGINNING_SESSION. A close hands the owner's link-closed callback its notification (a failed
// attempt never does). Like every notification and message, both run on the connector's delivery
// worker, in the order in which they happened. The I/O loop is kept alive across a close, so the
// redial works.
//
// stop ends everything and may be called once more ("already stopped"), from any thread but the
// connector's own (the connection thread, the I/O thread, the delivery worker): it closes an open
// link (1001), waits up to 3 s for the connection thread ("all network threads stopped"; else
// "network threads failed to stop" and the I/O loop is stopped outright), joins it, gives the I/O loop
// up to 1 s to finish the closing handshake, joins the I/O thread and lets the delivery worker run
// what is queued. A stopped connector is never started again. The destructor stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/AsyncTimer.h"
#include "logging/Logger.h"
#include "modules/WSRedialingConnector.h"

namespace fileops {
class FilePath;
}

class WSWatchdogConnector : public WSRedialingConnector {
 public:
  // On the application's folder layout (where the certificate files lie).
  explicit WSWatchdogConnector(std::shared_ptr<AppEnvironment> environment);
  explicit WSWatchdogConnector(const fileops::FilePath& executableFolder);
  ~WSWatchdogConnector() override;

  // Once, before start: the port, the analytics address of the certificate event, the endpoint.
  void configure(std::uint16_t port, const std::string& analyticsUrl);
  // The connection and I/O threads (WSRedialingConnector::startThreads); nothing after stop.
  void start();
  void stop();

 protected:
  std::uint16_t port() override { return port_; }
  void onOpen(ConnectionHandle connection) override;
  void onClose(ConnectionHandle connection) override;
  void runLoop() override;
  // "Connected to the TessarinClient" the first time, then the notification.
  void onConnected() override;

 private:
  void lookPause();

  std::atomic<bool> connectedOnce_{false};
  std::uint16_t port_ = 0;
  LoggerPtr log_;
  std::atomic<bool> stopped_{false};
  AsyncTimer lookTimer_;
};
