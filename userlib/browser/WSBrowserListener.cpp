/*
 * Runs the browser websocket server on top of WSListener: it finds a port, admits upgrades and
 * keeps one WSBrowserConnection for each open websocket. Port work goes through portStep to the
 * I/O thread, where the first search, a new range and a new host all end in listenOnAvailablePort.
 * A websocket passes admitUpgrade, enters connections_ in onOpen, has its frames handed on by
 * onMessage and leaves the map in onClose. The port state, the host, the handler and the map are
 * guarded by separate mutexes. initialize sets the allowed origins and therefore belongs before
 * start.
 */
#include "userlib/browser/WSBrowserListener.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "config/IJsonConfig.h"
#include "config/JsonValueHelper.h"
#include "logging/LogText.h"
#include "modules/TlsPemInstall.h"
#include "modules/base/ServiceContainer.h"
#include "portal/MessageFormatter.h"
#include "userlib/browser/WSBrowserConnection.h"
#include "userlib/browser/WSBrowserIdentity.h"

namespace {

constexpr std::uint16_t kGoingAway = 1001;
constexpr const char* kShuttingDown = "shutting down";
constexpr int kTextFrame = 1;

}  // namespace

// The connections' way to the server: cut when the server goes, so that a connection a messaging
// session still holds sends nothing into a destroyed endpoint.
class WSBrowserListener::EndpointLink : public IBrowserEndpoint {
 public:
  explicit EndpointLink(WSBrowserListener* listener) : listener_(listener) {}

  // The lock is held during the call into the listener, so cut waits for a send under way, and
  // after cut returns no connection reaches the listener through this link.
  std::error_code queueText(const Handle& connection, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ == nullptr) return std::make_error_code(std::errc::not_connected);
    return listener_->queueText(connection, text);
  }
  void queueClose(const Handle& connection, std::uint16_t code, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ != nullptr) listener_->queueClose(connection, code, reason);
  }
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_ != nullptr ? listener_->now() : std::chrono::steady_clock::now();
  }
  void cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = nullptr;
  }

 private:
  std::mutex mutex_;
  WSBrowserListener* listener_;
};

// EndpointLink only stores the pointer, so it can be given this while the other members are still
// being made. The upgrade check starts with an empty origin list, so admitUpgrade has an object to
// ask even before initialize.
WSBrowserListener::WSBrowserListener(WSConnectionValidator::Resolver resolver, std::shared_ptr<WSBrowserIdentity> identity)
    : WSListener("WSBrowserListener", std::move(resolver)),
      link_(std::make_shared<EndpointLink>(this)),
      identity_(identity ? std::move(identity) : std::make_shared<WSBrowserIdentity>()),
      formatter_(std::make_shared<const MessageFormatter>()),
      upgradeCheck_(std::make_unique<BrowserUpgradeCheck>(std::vector<std::string>{})) {
  setCloseHandshakeTime(kCloseHandshakeTime);
}

// Uses the connections lock because makeRoom and sweepConnections read these limits while they
// hold it.
void WSBrowserListener::setSessionLimits(std::chrono::milliseconds startLimit, std::chrono::milliseconds activeWindow) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  sessionStartLimit_ = startLimit;
  activeWindow_ = activeWindow;
}

WSBrowserListener::~WSBrowserListener() {
  // The threads run handlers of this class: they end before its members go.
  stop();
  cleanup();
  link_->cut();
}

void WSBrowserListener::registerServices() {
  ServiceContainer::registerInstance<WSBrowserListener>(this);
  ServiceContainer::registerInstance<IBrowserListener>(this);
}

// Replaces upgradeCheck_ without a lock, although admitUpgrade reads it, so this has to run before
// the server takes connections. A refused origin costs a warning only; the others still apply.
void WSBrowserListener::initialize() {
  std::vector<std::string> refused;
  upgradeCheck_ = std::make_unique<BrowserUpgradeCheck>(
      ServiceContainer::resolve<IJsonConfig>()->getWsBrowserAllowedOrigins(), &refused);
  for (const std::string& origin : refused)
    log()->warning("Ignoring the allowed origin \"", logger::escaped(origin), "\": not of the form scheme://host[:port]");
  WSListener::initialize();
}

void WSBrowserListener::start() {
  WSListener::start();
  // Set before systemReady is asked: an event that arrives in between then finds it true, so the
  // search is not missed. If both sides start it, firstSearch lets one through.
  started_ = true;
  // Otherwise the SystemReadyEvent starts the search when it comes (onSystemReadyEvent).
  if (systemReady()) firstSearch();
}

void WSBrowserListener::onSystemReadyEvent() {
  if (started_.load()) firstSearch();
}

void WSBrowserListener::stop() {
  // Set before the base class stops, so that a search still waiting for its turn gives up and
  // onClose stays quiet about connections already taken from the map.
  stopping_ = true;
  WSListener::stop();
}

// The step is captured by reference, and the callers' steps refer to their locals, so this relies
// on runOnIoThread returning only after the step has run. A step must not call portStep again,
// since portMutex_ is not recursive.
void WSBrowserListener::portStep(const std::function<void()>& step) {
  runOnIoThread([this, &step] {
    std::lock_guard<std::mutex> lock(portMutex_);
    step();
  });
}

void WSBrowserListener::firstSearch() {
  portStep([this] {
    // Once: start and the event may both come here; a page's ports or host may have come first.
    if (searched_ || stopping_.load() || isListening()) return;
    // Set before loading, so a configuration without ports uses up the one search too.
    // setPortRange and setServiceUrl do not ask for this flag and can still start to listen later.
    searched_ = true;
    if (loadConfigOnce()) listenDefault();
  });
}

// Takes the range first, then the host, then the saved port, which counts only if the range still
// has it. With ports 9000 to 9003 and an api-port of 9002, a saved 9002 is passed over and port()
// stays as it was. A null setting leaves range and host unchanged.
bool WSBrowserListener::loadConfig() {
  IJsonConfig* config = ServiceContainer::resolve<IJsonConfig>();
  const Json::Value setting = config->getWsBrowserSetting();
  const std::uint16_t saved = config->getWsBrowserPort();
  if (!setting.isNull()) {
    portRange_.fromJson(setting);
    leaveOutApiPort(portRange_);
    const Json::Value* host = JsonValueHelper::findMember(setting, "serviceurl");
    if (host != nullptr && !host->isString()) {
      log()->debug("Ignoring the saved serviceurl: it is not a text");
    } else if (host != nullptr && host->asString() != serviceHost()) {
      if (resolvesToLoopbackOnly(host->asString())) {
        std::lock_guard<std::mutex> lock(hostMutex_);
        serviceHost_ = host->asString();
      } else {
        log()->warning("Ignoring the saved service url \"", logger::escaped(host->asString()),
                       "\": it does not resolve to loopback addresses only");
      }
    }
  }
  if (saved != 0 && portRange_.contains(saved)) setPort(saved);
  return !portRange_.isEmpty();
}

bool WSBrowserListener::loadConfigOnce() {
  if (!configLoaded_) {
    configLoaded_ = true;
    loadConfig();
  }
  // Answers from the range as it is now, not as it was loaded, so a range set by a page in the
  // meantime counts.
  return !portRange_.isEmpty();
}

void WSBrowserListener::leaveOutApiPort(WSBrowserPortRange& range) {
  const std::uint16_t apiPort = ServiceContainer::resolve<IJsonConfig>()->getApiPort();
  if (range.removePort(apiPort))
    log()->debug("Leaving out port ", apiPort, ": it is the transfer client's api-port");
}

std::vector<std::string> WSBrowserListener::loopbackAddresses(const std::string& host) {
  std::vector<std::string> addresses;
  try {
    addresses = resolveName(host);
  } catch (const std::exception&) {
    return {};
  }
  for (const std::string& text : addresses) {
    WSConnectionValidator::Address address;
    try {
      address = WSConnectionValidator::parseAddress(text);
    } catch (const std::exception&) {
      return {};
    }
    static const std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = address.v6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.bytes.begin());
    bool loopback = false;
    if (!address.v6) {
      loopback = address.bytes[0] == 127;
    } else if (mapped) {
      loopback = address.bytes[12] == 127;
    } else {
      loopback = std::all_of(address.bytes.begin(), address.bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
                 address.bytes[15] == 1;
    }
    if (!loopback) return {};
  }
  return addresses;
}

// Saves the port that was found, which loadConfig offers again at the next start. A null text
// keeps a failed walk quiet when the caller has another one to try.
bool WSBrowserListener::walkAndSave(const char* failure) {
  listenFailed_ = !listenOnAvailablePort();
  if (!listenFailed_) {
    ServiceContainer::resolve<IJsonConfig>()->setWsBrowserPort(port());
  } else if (failure != nullptr) {
    log()->warning(failure, portRange_.toJson());
  }
  return !listenFailed_;
}

void WSBrowserListener::listenDefault() {
  searched_ = true;
  listenFailed_ = true;
  // A port already set, such as the saved one, is tried first, which keeps the server where pages
  // last found it. Only when that fails does the second walk begin at the start of the range.
  if (port() != 0) {
    log()->debug("Trying to listen to default port: ", port());
    portRange_.updateCount();  // the walk that follows tries this port only
    if (walkAndSave(nullptr)) return;
  }
  setPort(firstPort());
  log()->debug("Listen to ports in default range, start from port: ", port());
  walkAndSave("Failed to listen to all WebSocket ports in the configured port range: ");
}

void WSBrowserListener::listenOnNewRange() {
  searched_ = true;
  // The old listening socket goes first, because the walk may come to the same port again, as it
  // does when only the host has changed.
  if (port() != 0) stopListening();
  setPort(firstPort());
  walkAndSave("Failed to listen to all WebSocket ports in the new port range: ");
}

bool WSBrowserListener::listenOnAvailablePort() {
  log()->trace("start listening ... ");
  // The server's own pair is made before the first page can come, not during its handshake.
  if (!identityPrepared_) {
    IJsonConfig* config = ServiceContainer::resolve<IJsonConfig>();
    // The returned pair is not needed: the call is made for its effect on disk and in the cache,
    // and each handshake asks again.
    identity_->current(config->getWsBrowserCertFile(), config->getWsBrowserKeyFile());
    identityPrepared_ = true;
  }
  int acceptFailures = 0;
  bool found = false;
  // Port 0 means that the list is used up. A port that cannot be listened on is left at once,
  // while one that listens but does not accept is tried again from listen on, until
  // kAcceptAttempts failures in a row.
  while (!found && port() != 0) {
    if (!listen()) {
      stopListening();
      setPort(nextPort());
      acceptFailures = 0;
    } else if (startAccepting()) {
      found = true;
    } else if (++acceptFailures >= kAcceptAttempts) {
      // A port whose accepting keeps failing is left for the next one.
      setPort(nextPort());
      acceptFailures = 0;
    }
  }
  if (found) log()->info("Successfully listening at wss://", serviceHost(), ":", port());
  return found;
}

bool WSBrowserListener::listen() {
  const std::uint16_t port = this->port();
  const std::string host = serviceHost();
  log()->trace("Try to listen on port: ", port);
  std::string failure;
  // Resolved again at each attempt, and the address just checked is bound, not the name. A name
  // that has come to mean something else since it was accepted therefore cannot move the server
  // off loopback.
  const std::vector<std::string> checked = loopbackAddresses(host);
  if (checked.empty()) {
    failure = "the host does not resolve to loopback addresses only";
  } else {
    try {
      // An error code and an exception both end as text in failure, which stays empty on success.
      const std::error_code error = listenOnAddress(checked.front(), port);
      if (error) failure = error.message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure.empty()) return true;
  if (log()->is_enabled(logger::debug))
    log()->debug("Failed to start listening at wss://", logger::escaped(host), ":", port, ": ", failure);
  return false;
}

bool WSBrowserListener::startAccepting() {
  const std::string at = "wss://" + logger::escaped(serviceHost()) + ":" + std::to_string(port());
  log()->trace("Trying to accept connections at ", at);
  bool accepting = false;
  try {
    const std::error_code error = acceptConnections();
    if (error) {
      log()->debug("Failed to start accepting connections at ", at, ": ", error.message());
    } else {
      log()->trace("Accepting connections at ", at);
      accepting = true;
    }
  } catch (const std::exception& e) {
    log()->error("Exception caught while accepting connections at ", at, ": ", e.what());
  }
  // Undoes listen after any failure, so the caller can start again with listen, on this port or
  // the next.
  if (!accepting) stopListening();
  return accepting;
}

// onConnectionEstablished copies the handler under the same lock, so a new one serves the sessions
// established from then on.
void WSBrowserListener::setVerifiedConnectionHandler(verified_handler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  verifiedConnectionHandler_ = std::move(handler);
}

void WSBrowserListener::setPortRange(const WSBrowserPortRange& range) {
  portStep([this, &range] {
    // Loaded before the comparison, so the new range is measured against the saved one, and a
    // later load cannot overwrite what the page has set.
    loadConfigOnce();
    WSBrowserPortRange adopted = range;
    leaveOutApiPort(adopted);
    // A page's object without "range" or "ports" (or only the api-port) gives no list: ignored.
    if (adopted.isEmpty()) return;
    // After a failed walk a range that isValid turns down is taken all the same, since no working
    // port is lost by trying it.
    if (!adopted.isValid(portRange_) && !listenFailed_) return;
    portRange_ = adopted;
    ServiceContainer::resolve<IJsonConfig>()->setWsBrowserSetting(portRange_.getSetting());
    // A server already listening inside the new range stays: on port 9001, a new range of 9000 to
    // 9005 is saved without moving.
    if (portRange_.contains(port()) && isListening()) return;
    log()->debug("Current port ", port(), " is not in the range. Trying to listen on new port range");
    listenOnNewRange();
  });
}

void WSBrowserListener::setServiceUrl(const std::string& host) {
  portStep([this, &host] {
    loadConfigOnce();
    const std::string current = serviceHost();
    // An unchanged host returns before the name lookup and leaves the listening socket alone.
    if (host == current) return;
    if (!resolvesToLoopbackOnly(host)) {
      log()->warning("Refusing the service url \"", logger::escaped(host),
                     "\": it does not resolve to loopback addresses only");
      return;
    }
    log()->debug("Updating service url to \"", logger::escaped(host), "\" which is different than current listening url \"",
                 logger::escaped(current), "\"");
    {
      std::lock_guard<std::mutex> lock(hostMutex_);
      serviceHost_ = host;
    }
    listenOnNewRange();
  });
}

std::uint16_t WSBrowserListener::firstPort() {
  portRange_.cursor = 0;
  return portRange_.portAt(0);
}

std::uint16_t WSBrowserListener::nextPort() {
  // The cursor stops at the size of the list: with three ports it goes 0, 1, 2, 3 and stays at 3,
  // where no port is left.
  if (portRange_.cursor < portRange_.getPorts().size()) ++portRange_.cursor;
  return portRange_.portAt(portRange_.cursor);
}

std::string WSBrowserListener::serviceHost() {
  std::lock_guard<std::mutex> lock(hostMutex_);
  return serviceHost_;
}

bool WSBrowserListener::listenFailed() {
  bool failed = false;
  // Asked inside a port step, so a walk under way ends first and the answer is not the interim
  // true that listenDefault sets.
  portStep([this, &failed] { failed = listenFailed_; });
  return failed;
}

bool WSBrowserListener::admitUpgrade(ConnectionHandle, const UpgradeRequest& request) {
  // A page can open websockets as fast as it likes: each refusal's line is counted, not written.
  if (!BrowserUpgradeCheck::hostIsLocal(request.host)) {
    const std::string host = logger::escaped(request.host);
    warnCounted("host refused",
                "Connection refused: the request names the host \"" + host + "\", which is not this machine's loopback",
                host);
    return false;
  }
  if (!upgradeCheck_->originAllowed(request.origin)) {
    const std::string origin = logger::escaped(request.origin);
    warnCounted("origin refused", "Connection refused from origin \"" + origin + "\": not an allowed origin", origin);
    return false;
  }
  // Comes last because it may close another page's session, which a request refused for its host
  // or origin must not cause.
  return makeRoom();
}

// Closes idle pages until fewer than the limit are held, or refuses when the remaining ones are
// all active. With a limit of 3 and 3 held, one page goes and the newcomer fits; with 5 held after
// the limit was lowered, three go. A limit of 0 runs out of pages to close and refuses.
bool WSBrowserListener::makeRoom() {
  const auto at = now();
  const std::size_t limit = maxConnections_.load();
  std::size_t replaced = 0;
  bool room = true;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    std::size_t held = 0;
    // Connections marked closed stay in the map until their websocket's close arrives, so the size
    // of the map would count too many.
    for (const auto& [handle, connection] : connections_) held += connection->isClosed() ? 0 : 1;
    // A connection marked closed serves nothing: when room is needed its websocket goes too (a close
    // already under way is left alone).
    if (held >= limit)
      for (const auto& [handle, connection] : connections_)
        if (connection->isClosed()) queueClose(handle, kGoingAway, kShuttingDown);
    while (held >= limit) {
      // The page idle the longest that is not active.
      const ConnectionMap::value_type* victim = nullptr;
      std::pair<std::chrono::steady_clock::time_point, std::uint64_t> victimSince{};
      for (const auto& entry : connections_) {
        const WSBrowserConnection& connection = *entry.second;
        if (connection.isClosed()) continue;
        // Only a recent message protects a page. One that has exchanged nothing can be chosen
        // however new it is.
        if (connection.hasExchanged() && at - connection.lastExchange() < activeWindow_) continue;
        // Pairs compare by time first and by order second, so of two pages idle since the same
        // instant the one with the earlier event goes.
        const std::pair<std::chrono::steady_clock::time_point, std::uint64_t> since{connection.idleSince(),
                                                                                   connection.idleOrder()};
        if (victim == nullptr || since < victimSince) {
          victim = &entry;
          victimSince = since;
        }
      }
      if (victim == nullptr) {
        room = false;
        break;
      }
      // Marked under the lock, so the next round passes over it and its place is free now, not
      // when the websocket has closed.
      victim->second->markClosed();
      // Queued while connectionsMutex_ is held, so queueClose must not run onClose directly: that
      // handler takes the same mutex.
      queueClose(victim->first, kGoingAway, "session replaced");
      --held;
      ++replaced;
    }
  }
  if (replaced > 0)
    warnCounted("pages replaced", "Closed the page idle the longest: " + std::to_string(limit) +
                                      " pages held a session and a fresh one came");
  if (!room)
    warnCounted("connections full", "Connection refused: " + std::to_string(limit) + " pages are connected and active");
  return room;
}

// Measures from the opening, so a page that got as far as ACK_SENT gains no extra time. With a
// limit of 10000 ms, a connection opened 9999 ms ago stays and one opened 10000 ms ago is closed.
void WSBrowserListener::sweepConnections() {
  const auto at = now();
  std::size_t late = 0;
  std::chrono::milliseconds limit{};
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    limit = sessionStartLimit_;
    for (const auto& [handle, connection] : connections_) {
      const BrowserSessionState state = connection->getState();
      if (state == BrowserSessionState::ESTABLISHED || state == BrowserSessionState::CLOSED) continue;
      if (at - connection->openedAt() < sessionStartLimit_) continue;
      connection->markClosed();
      queueClose(handle, kGoingAway, "session not started");
      ++late;
    }
  }
  if (late > 0)
    warnCounted("late sessions", "Closed " + std::to_string(late) + " connection(s) that did not start their session within " +
                                     std::to_string(limit.count()) + " ms");
}

void WSBrowserListener::onOpen(ConnectionHandle connection) {
  if (log()->is_enabled(logger::trace)) log()->trace("connection opened, HANDLE=", connectionText(connection));
  const std::shared_ptr<WSBrowserConnection> created = createConnection(connection);
  // The callbacks are set before addConnection, since frames reach the connection only through the
  // map and the first may already be the Ack.
  created->setOnEstablished([this](const ConnectionHandle& handle) { onConnectionEstablished(handle); });
  created->setOnError([this](const ConnectionHandle& handle) { onConnectionError(handle); });
  // The handle is captured because the claim is passed only the id. It is a weak pointer and does
  // not keep the websocket alive.
  created->setSessionClaim([this, connection](const std::string& id) { return claimSession(connection, id); });
  created->start();
  addConnection(connection, created);
}

void WSBrowserListener::onMessage(ConnectionHandle connection, const Message& message) {
  const std::shared_ptr<WSBrowserConnection> found = findConnection(connection);
  if (!found) {
    log()->warning("Could not find connection to accept message: **msg redacted**");
    return;
  }
  if (message.opcode != kTextFrame) {
    log()->warning("Ignoring a binary message in session: ", logger::escaped(found->sessionId()));
    return;
  }
  found->onMessage(message.payload);
}

void WSBrowserListener::onClose(ConnectionHandle connection) {
  if (log()->is_enabled(logger::trace)) log()->trace("connection closed HANDLE=", connectionText(connection));
  const std::shared_ptr<WSBrowserConnection> found = findConnection(connection);
  if (!found) {
    // At shutdown the map is emptied before the closes come back.
    if (!stopping_.load()) log()->warning("Could not find connection to close from the given handle");
    return;
  }
  // Runs before the removal, so the connection can still be found in the map while its on-close
  // callback works.
  found->onClose();
  removeConnection(connection);
}

void WSBrowserListener::onConnectionEstablished(const ConnectionHandle& connection) {
  const std::shared_ptr<WSBrowserConnection> found = findConnection(connection);
  if (!found) {
    log()->warning("Could not find a verified connection, handle: ", connectionText(connection));
    return;
  }
  // The callbacks given in onOpen point at this server, while the messaging side may keep the
  // connection longer than the server lives. From here on a failing session closes its websocket
  // itself.
  found->clearOnEstablished();
  found->clearOnError();
  found->clearSessionClaim();
  verified_handler handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler = verifiedConnectionHandler_;
  }
  if (!handler) return;
  if (log()->is_enabled(logger::trace))
    log()->trace("connection has been verified: ", logger::escaped(found->sessionId()));
  handler(found);
}

void WSBrowserListener::onConnectionError(const ConnectionHandle& connection) {
  if (!findConnection(connection)) {
    log()->warning("Could not find connection that had error, handle: ", connectionText(connection));
    return;
  }
  // The connection is already CLOSED when it reports an error, so only its websocket is left to
  // close; onClose later removes the map entry.
  queueClose(connection, kGoingAway, kShuttingDown);
}

// Asks each other connection while holding the map's lock, which then takes that connection's own
// mutex. A connection must therefore not call the server with its mutex held, or the two could
// wait for each other.
bool WSBrowserListener::claimSession(const ConnectionHandle& connection, const std::string& sessionId) const {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  for (const auto& [handle, held] : connections_) {
    // Weak pointers have no equality; two of them name the same websocket when neither is ordered
    // before the other.
    const bool same = !handle.owner_before(connection) && !connection.owner_before(handle);
    if (!same && held->holdsSession(sessionId)) return false;
  }
  return true;
}

void WSBrowserListener::stopConnection(const std::shared_ptr<IBrowserConnection>& connection) {
  if (log()->is_enabled(logger::debug))
    log()->debug("stopConnection: ", logger::escaped(connection ? connection->sessionId() : std::string()));
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  // Compares addresses, so a null pointer or a connection that has left the map closes nothing.
  // The map entry stays until onClose comes.
  for (const auto& [handle, held] : connections_)
    if (static_cast<IBrowserConnection*>(held.get()) == connection.get()) queueClose(handle, kGoingAway, kShuttingDown);
}

void WSBrowserListener::cleanupSessions() {
  ConnectionMap closing;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    log()->trace("cleaning up: ", connections_.size(), " sessions");
    for (const auto& [handle, connection] : connections_) {
      // Marked before the close is queued, so a messaging thread that still holds the connection
      // has its next send skipped.
      connection->markClosed();
      queueClose(handle, kGoingAway, kShuttingDown);
    }
    closing.swap(connections_);
  }
  // The connections go outside the lock: a session's last reference may go with them.
}

std::shared_ptr<WSBrowserConnection> WSBrowserListener::createConnection(const ConnectionHandle& connection) {
  return std::make_shared<WSBrowserConnection>(link_, connection, formatter_);
}

void WSBrowserListener::addConnection(const ConnectionHandle& connection, std::shared_ptr<WSBrowserConnection> created) {
  // Declared before the lock guard and so destroyed after it: if this was the last reference, the
  // connection and its callbacks are destroyed without connectionsMutex_ held.
  std::shared_ptr<WSBrowserConnection> replaced;
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  std::shared_ptr<WSBrowserConnection>& entry = connections_[connection];
  replaced = std::move(entry);
  entry = std::move(created);
}

void WSBrowserListener::removeConnection(const ConnectionHandle& connection) {
  // Outlives the lock guard for the same reason as in addConnection.
  std::shared_ptr<WSBrowserConnection> removed;
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  removed = std::move(found->second);
  connections_.erase(found);
}

std::shared_ptr<WSBrowserConnection> WSBrowserListener::findConnection(const ConnectionHandle& connection) const {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  const auto found = connections_.find(connection);
  return found == connections_.end() ? nullptr : found->second;
}

// Includes connections marked closed whose websocket is still open, unlike the count in makeRoom.
std::size_t WSBrowserListener::connectionCount() const {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  return connections_.size();
}

bool WSBrowserListener::configureTlsContext(ssl_st* connection) {
  IJsonConfig* config = ServiceContainer::resolve<IJsonConfig>();
  const WSBrowserIdentity::Pem pem = identity_->current(config->getWsBrowserCertFile(), config->getWsBrowserKeyFile());
  unsigned long keyError = tls_pem::usePrivateKey(connection, pem.keyPem);
  // Tried even after a key error, so that one failed handshake logs the result of both steps.
  const unsigned long chainError = tls_pem::useCertificateChain(connection, pem.chainPem);
  // A key that is not the certificate's is dropped by the chain step: the key step failed.
  if (keyError == 0 && chainError == 0) keyError = tls_pem::checkPrivateKey(connection);
  if (keyError == 0 && chainError == 0) return true;
  log()->error("SSL_WS: use_private_key error: ", keyError, ", message: ", tls_pem::errorText(keyError));
  log()->error("SSL_WS: use_certificate_chain error: ", chainError, ", message: ", tls_pem::errorText(chainError));
  return false;
}
