#pragma once
// WSBrowserListener: the user process's browser websocket server, the module through which the
// portal's web page, running in the user's browser on this computer, opens a secure websocket to the
// user library. It is a WSListener (threads, the local-peer check, a TLS context per connection) that
// adds:
//
// - Upgrades: only the portal's pages, on this machine's loopback names. An opening request whose
//   Origin is not among "wsbrowser-allowed-origins" (by default https on the portal domain
//   "rest-server" and on its subdomains), or whose Host names anything but localhost or a loopback
//   address, is answered with HTTP 403 and one warning (BrowserUpgradeCheck).
// - Connections: one WSBrowserConnection per websocket, in a map keyed by the library's handle
//   (owner order). The connection runs the session handshake; the server hands it every text frame
//   (holding its own reference during the call) and tells it when its websocket closed, then drops
//   the entry. A binary frame is dropped with a warning.
//   - A completed handshake: the connection loses its on-established, on-error and session-claim
//     callbacks and goes to the verified-connection handler (set by the messaging provider). Without a
//     handler it stays in the map, unused, and nothing is logged.
//   - A failed handshake: its websocket is closed with 1001 "shutting down"; the entry goes when the
//     close is reported.
//   - Session ids: an Ack whose session id another live connection holds fails that handshake; the
//     first connection stays served.
//   - stopConnection closes the websockets that carry a connection with 1001 "shutting down".
//   - At stop, every connection is marked closed and its websocket closed with 1001 "shutting down"
//     ("cleaning up: N sessions"), and the map is emptied.
// - TLS identity (WSBrowserIdentity): for every handshake the key, then the certificate chain, go into
//   the connection's TLS state; when either fails, both lines "SSL_WS: use_private_key error: " and
//   "SSL_WS: use_certificate_chain error: " with each step's code (0 for a step that worked) and text
//   are logged, that handshake fails and the server keeps listening.
// - Port and host: the ports of "wsbrowser-setting" in its order (WSBrowserPortRange) on its text
//   "serviceurl", else on "localhost", tried by WSListener's passes.
// - Log lines never quote a frame ("**msg redacted**"); session ids appear with their control
//   characters escaped.
//
// Threads and locks: the endpoint's handlers, the connections' handshakes and their callbacks (the
// verified-connection handler too) run on the I/O thread; cleanupSessions on the websocket thread;
// stopConnection and setVerifiedConnectionHandler on any. connectionsMutex guards the map only: it is
// never held while a connection's callbacks or the verified-connection handler run, and closes are
// queued (queueClose), so holding it never waits for the I/O thread. Connections send and close
// through a link to this server that its destruction cuts: a connection that outlives the server
// (held by a messaging session) sends nothing and closes nothing.
//
// The module registers itself in the ServiceContainer under its own class and IBrowserListener
// (registerServices); it finds the configuration (IJsonConfig) there.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/IBrowserListener.h"
#include "modules/WSBrowserPortRange.h"
#include "modules/WSListener.h"
#include "userlib/browser/BrowserUpgradeCheck.h"
#include "userlib/browser/IBrowserEndpoint.h"

class MessageFormatter;
class WSBrowserConnection;
class WSBrowserIdentity;

class WSBrowserListener : public WSListener, public IBrowserListener {
 public:
  static constexpr const char* kDefaultServiceHost = "localhost";

  // `resolver`: see WSListener. `identity` empty: the configured files or the server's own pair in the
  // user's data folder.
  explicit WSBrowserListener(WSConnectionValidator::Resolver resolver = {},
                             std::shared_ptr<WSBrowserIdentity> identity = nullptr);
  ~WSBrowserListener() override;

  std::string getModuleName() override { return "WSBrowserListener"; }
  // Reads the port range, the service host and the allowed origins, then WSListener::initialize.
  void initialize() override;
  void stop() override;
  bool listen() override;

  // Enters this module in the ServiceContainer as WSBrowserListener and as IBrowserListener.
  void registerServices();

  // IBrowserListener.
  void setVerifiedConnectionHandler(verified_handler handler) override;
  void setPortRange(const WSBrowserPortRange& range) override;
  void setServiceUrl(const std::string& host) override;

  // Closes every websocket that carries `connection` with 1001 "shutting down" (the entries go when
  // the closes are reported).
  void stopConnection(const std::shared_ptr<IBrowserConnection>& connection);

  std::size_t connectionCount() const;

 protected:
  void onMessage(ConnectionHandle connection, const Message& message) override;
  void onOpen(ConnectionHandle connection) override;
  void onClose(ConnectionHandle connection) override;
  bool configureTlsContext(ssl_st* connection) override;
  std::uint16_t firstPort() override;
  std::uint16_t nextPort() override;
  std::string serviceHost() override;
  void cleanupSessions() override;
  void onTlsSetupFailed() override {}
  bool admitUpgrade(ConnectionHandle connection, const UpgradeRequest& request) override;

  std::shared_ptr<WSBrowserConnection> createConnection(const ConnectionHandle& connection);
  void addConnection(const ConnectionHandle& connection, std::shared_ptr<WSBrowserConnection> created);
  void removeConnection(const ConnectionHandle& connection);
  std::shared_ptr<WSBrowserConnection> findConnection(const ConnectionHandle& connection) const;

  void onConnectionEstablished(const ConnectionHandle& connection);
  void onConnectionError(const ConnectionHandle& connection);
  // Whether `connection` may take `sessionId`: no other live connection of the map holds it.
  bool claimSession(const ConnectionHandle& connection, const std::string& sessionId) const;

 private:
  class EndpointLink;
  using ConnectionMap =
      std::map<ConnectionHandle, std::shared_ptr<WSBrowserConnection>, std::owner_less<ConnectionHandle>>;

  void loadConfig();

  const std::shared_ptr<EndpointLink> link_;
  const std::shared_ptr<WSBrowserIdentity> identity_;
  const std::shared_ptr<const MessageFormatter> formatter_;

  ConnectionMap connections_;
  mutable std::mutex connectionsMutex_;

  std::string serviceHost_ = kDefaultServiceHost;
  WSBrowserPortRange portRange_;
  std::unique_ptr<BrowserUpgradeCheck> upgradeCheck_;

  verified_handler verifiedConnectionHandler_;
  std::mutex handlerMutex_;

  std::atomic<bool> stopping_{false};
  bool identityPrepared_ = false;  // websocket thread
};
