#pragma once
// WSBrowserListener: the user process's browser websocket server, the module through which the
// portal's web page, running in the user's browser on this computer, opens a secure websocket to the
// user library. It is a WSListener (threads, the local-peer check, a TLS context per connection) that
// adds:
//
// - Upgrades: only the portal's pages, on this machine's loopback names. An opening request whose
//   Origin is not among "wsbrowser-allowed-origins" (by default https on the portal domain
//   "rest-server" and on its subdomains), or whose Host names anything but localhost or a loopback
//   address, is answered with HTTP 403 and one warning (BrowserUpgradeCheck). The warnings go through
//   WSListener's repeated-line counter: a flood writes one line per cause and minute, with the number
//   left out.
// - Room for a fresh page: at most kMaxConnections pages hold a session at once (the connections of
//   the map not CLOSED). A page admitted while they are all held takes the place of the one idle the
//   longest: idle since its last message after its session started (either way, on the listener's
//   clock), or since its opening when it has exchanged none; that one is marked closed and its
//   websocket closed with 1001 "session replaced" (one counted warning). A page that exchanged a
//   message within the active window (default 30 s) is never taken: only when every page held is
//   active is a fresh one refused with 403. A connection whose session has not started (ESTABLISHED)
//   within the session start limit (default 5 s from its opening) is marked closed and its websocket
//   closed with 1001 "session not started" by the next pass of the websocket thread (one counted
//   warning). With WSListener's limits before the upgrade, every stage where a connection can wait
//   is bounded in time and gives way to a newcomer. A closing handshake that the server starts waits
//   250 ms for the page's answer (kCloseHandshakeTime), so the connections being closed go soon.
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
// - Port and host (the server searches its ports itself, never in WSListener's passes): the ports of
//   "wsbrowser-setting" ("range" ports from each of its "ports", in order; WSBrowserPortRange) on its
//   text "serviceurl", else on "localhost". The first search runs at start once the SystemReadyEvent
//   has come (or when it comes, if start came first): the saved "wsbrowser-port" alone when the list
//   holds it, then the whole list from its first port; the port found is saved. A port where
//   listening fails is left for the next; one where accepting fails is tried 3 times in a row, then
//   left. A search that finds nothing warns once with the list ("Failed to listen to all WebSocket
//   ports in the configured port range: [..]") and leaves the server without a port until the page
//   sends ports or a host. setPortRange adopts and saves a list with other ports (or any list after a
//   failed search) and searches it from its first port unless it holds the current one; an empty
//   list is ignored. setServiceUrl moves to another host and searches from the first port.
//   - A host (from the page or saved) is taken only when every address it resolves to is a loopback
//     address; otherwise a warning, and the server keeps its host and port. Each attempt to listen
//     resolves the host once more, checks that answer the same way and binds its first address, never
//     a name: a resolver whose answers change between the check and the bind cannot open the port
//     beyond loopback.
//   - The transfer client's "api-port" is never a browser port: it leaves every list (a debug line).
//   Every port step runs on the I/O thread, one at a time; start, setPortRange and setServiceUrl hand
//   their step there and return when it is done (before start, on the caller's thread). The
//   configuration is read once, by the first step; ports or a host from the page before the
//   SystemReadyEvent are searched at once, and the start's search is then skipped.
// - Log lines never quote a frame ("**msg redacted**"); session ids appear with their control
//   characters escaped.
//
// Threads and locks: the endpoint's handlers, the connections' handshakes and their callbacks (the
// verified-connection handler too) run on the I/O thread; cleanupSessions and sweepConnections on the
// websocket thread;
// stopConnection and setVerifiedConnectionHandler on any. connectionsMutex guards the map only: it is
// never held while a connection's callbacks or the verified-connection handler run, and closes are
// queued (queueClose), so holding it never waits for the I/O thread. Connections send and close
// through a link to this server that its destruction cuts: a connection that outlives the server
// (held by a messaging session) sends nothing and closes nothing.
//
// The module registers itself in the ServiceContainer under its own class and IBrowserListener
// (registerServices); it finds the configuration (IJsonConfig) there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // Pages served at once; every page beyond them is refused at its upgrade. Each served page holds a
  // messaging session and its delivery thread, so this bounds what pages can take.
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::chrono::milliseconds kDefaultSessionStartLimit{5000};
  static constexpr std::chrono::milliseconds kDefaultActiveWindow{30000};
  static constexpr std::chrono::milliseconds kCloseHandshakeTime{250};
  // Attempts to start accepting on one port, in a row, before the search leaves it.
  static constexpr int kAcceptAttempts = 3;

  // `resolver`: see WSListener. `identity` empty: the configured files or the server's own pair in the
  // user's data folder.
  explicit WSBrowserListener(WSConnectionValidator::Resolver resolver = {},
                             std::shared_ptr<WSBrowserIdentity> identity = nullptr);
  ~WSBrowserListener() override;

  std::string getModuleName() override { return "WSBrowserListener"; }
  // Reads the allowed origins, then WSListener::initialize.
  void initialize() override;
  // WSListener::start, then the first search when the system is ready.
  void start() override;
  void stop() override;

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
  void setMaxConnections(std::size_t limit) { maxConnections_ = limit; }
  // The session start limit and the active window (see above); set before start.
  void setSessionLimits(std::chrono::milliseconds startLimit, std::chrono::milliseconds activeWindow);
  // Whether the last search found no port (read on the I/O thread).
  bool listenFailed();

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
  bool searchesOwnPorts() const override { return true; }
  void onSystemReadyEvent() override;
  // The session start limit (see above).
  void sweepConnections() override;

  // The port steps (I/O thread, inside portStep).
  // Reads "wsbrowser-setting" and "wsbrowser-port"; true when the list holds a port.
  bool loadConfig();
  void listenDefault();
  void listenOnNewRange();
  bool listenOnAvailablePort() override;
  // One attempt to listen (not yet accepting) at serviceHost and the current port.
  bool listen() override;
  // Starts accepting on the listening endpoint; on failure stops listening.
  virtual bool startAccepting();

  std::shared_ptr<WSBrowserConnection> createConnection(const ConnectionHandle& connection);
  void addConnection(const ConnectionHandle& connection, std::shared_ptr<WSBrowserConnection> created);
  void removeConnection(const ConnectionHandle& connection);
  std::shared_ptr<WSBrowserConnection> findConnection(const ConnectionHandle& connection) const;

  void onConnectionEstablished(const ConnectionHandle& connection);
  void onConnectionError(const ConnectionHandle& connection);
  // Whether a fresh page may come: fewer than the limit held, or room made (see above).
  bool makeRoom();
  // Whether `connection` may take `sessionId`: no other live connection of the map holds it.
  bool claimSession(const ConnectionHandle& connection, const std::string& sessionId) const;

 private:
  class EndpointLink;
  using ConnectionMap =
      std::map<ConnectionHandle, std::shared_ptr<WSBrowserConnection>, std::owner_less<ConnectionHandle>>;

  // loadConfig the first time; whether the list holds a port.
  bool loadConfigOnce();
  // Runs `step` on the I/O thread under portMutex_ and waits for it.
  void portStep(const std::function<void()>& step);
  void firstSearch();
  // Takes `api-port` out of the list (a debug line when it was there).
  void leaveOutApiPort(WSBrowserPortRange& range);
  // The addresses `host` resolves to, one resolution, when every one is a loopback address; empty
  // when one is not or it resolves to none.
  std::vector<std::string> loopbackAddresses(const std::string& host);
  bool resolvesToLoopbackOnly(const std::string& host) { return !loopbackAddresses(host).empty(); }
  // listenOnAvailablePort, listenFailed_ its negation; the port found is saved, a failure logged with
  // `failure` (unless null) and the list. Whether a port was found.
  bool walkAndSave(const char* failure);

  const std::shared_ptr<EndpointLink> link_;
  const std::shared_ptr<WSBrowserIdentity> identity_;
  const std::shared_ptr<const MessageFormatter> formatter_;

  ConnectionMap connections_;
  mutable std::mutex connectionsMutex_;

  std::mutex portMutex_;  // one port step at a time (also when no I/O thread runs yet)
  std::string serviceHost_ = kDefaultServiceHost;
  mutable std::mutex hostMutex_;  // serviceHost_: log lines of the base read it on other threads
  WSBrowserPortRange portRange_;
  bool listenFailed_ = false;
  bool searched_ = false;
  bool configLoaded_ = false;
  std::unique_ptr<BrowserUpgradeCheck> upgradeCheck_;

  verified_handler verifiedConnectionHandler_;
  std::mutex handlerMutex_;

  std::atomic<std::size_t> maxConnections_{kMaxConnections};
  std::chrono::milliseconds sessionStartLimit_ = kDefaultSessionStartLimit;
  std::chrono::milliseconds activeWindow_ = kDefaultActiveWindow;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  bool identityPrepared_ = false;  // I/O thread
};
