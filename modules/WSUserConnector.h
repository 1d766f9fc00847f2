#pragma once
// WSUserConnector: the user process's connector to the transfer client. It dials 127.0.0.1 at the
// configured api-port (read when the endpoint is prepared: a later change does not move the link) and
// keeps the link up for as long as the process runs: a close is redialled at once, a failure after a
// pause (3000 ms), without limit; each new connection is reported to the owner's connected callback
// and each close to its closed callback (on the connector's delivery worker, in order).
//
// Two threads (WSRedialingConnector): the websocket thread (the reconnect loop) and the I/O thread of
// the websocket library.
//   start    startConnection (its std::runtime_error leaves before any thread exists), then both
//            threads; std::system_error when a thread cannot be made.
//   stop     asks both threads to end and returns at once: the loop leaves its pause, closes an open
//            connection with 1001 and ends. A stop that comes while an attempt is on its way is seen
//            before the connection is started, so no connection is opened after the loop has ended.
//   cleanup  waits up to 1 s for the websocket thread ("all network threads stopped"); otherwise stops
//            the I/O service and waits 1 s more ("network threads failed to stop" when that is not
//            enough). Then gives the I/O loop up to 1 s to finish the closing handshake and stops it in
//            every case, joins both threads and finishes the callbacks' deliveries, so cleanup always
//            ends. Always after stop; a connector never started returns at once.
// A stopped connector is not started again (its I/O service cannot be initialised twice).
//
// The owner installs the three callbacks before initialize and empties them before stop (Part of the
// link module); it moves the state to BEGINNING_SESSION and SESSION_IN_PROGRESS itself.

#include <memory>

#include "logging/Logger.h"
#include "modules/WSRedialingConnector.h"

class WSUserConnector : public WSRedialingConnector {
 public:
  explicit WSUserConnector(std::shared_ptr<AppEnvironment> environment);
  ~WSUserConnector() override;

  void initialize();
  void start();
  void stop();
  void cleanup();

 protected:
  // The configured api-port (IJsonConfig::getApiPort).
  std::uint16_t port() override;
  void onClose(ConnectionHandle connection) override;
  // Keeps the configured analytics URL for the certificate event.
  void loadSettings() override;
  void runLoop() override;

 private:
  LoggerPtr log_;
};
