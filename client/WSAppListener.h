#pragma once
// WSAppListener: the transfer client's end of the local link, the secure websocket server on
// 127.0.0.1 at the configured api-port through which the other programs of this user session talk to
// it. It is a WSListener (threads, peer check, per-connection TLS context) that adds:
//
// - Port and host: the api-port first, bound on 127.0.0.1 only. When another user's program holds it
//   (typically the transfer client of another user session on the same machine; the bind is refused
//   and no socket of this user, in any state, shows on the port in the kernel's table, LocalPorts),
//   the client takes a free port of its own instead (one info line); when the holder is this user's own or unknown, the
//   port is tried again every pass, and one warning says so, once per run of failures. Each time it
//   starts listening it publishes the port in the application folder (LocalLinkPort), where this
//   user's programs look before they dial.
// - Certificate: every connection's handshake carries the client's own key and certificate (cert.pem,
//   key.pem, see WSCertGenerator) as the files hold them at that handshake, and trusts only that
//   certificate: every peer must present a certificate that verifies against it. A pair that fails the
//   check is regenerated before it is used; files that still cannot be loaded are deleted (that
//   handshake fails, the next connection makes new ones). The pair is also checked (and made when
//   missing) once before the first listen, so that the first peer finds it: begun by initialize on a
//   thread of its own, so that a first start makes its key while the rest of the program starts,
//   and waited for by the first listen (whose failure it then throws). Each repair is logged and
//   reported to analytics.
// - Connections: one WSClientConnection per open connection, in a map keyed by the library's handle;
//   every message of a registered connection goes to the client message dispatcher, on the I/O
//   thread, so one connection's messages are handled one at a time in arrival order.
// - Sessions: a closing connection's session leaves the registry and the connection is marked closed
//   (later sends on it fail cleanly); at shutdown the registry is emptied and every peer gets 1001
//   "shutting down".
//
// Threads and locks: onOpen, onMessage, onClose, the TLS set-up and onTlsSetupFailed run on the I/O
// thread; cleanupSessions on the websocket thread; the first check of the pair on its own thread,
// which ends before the first listen (so before any handshake can report to analytics).
// connectionsMutex guards the map and is taken before the session registry's lock; it is never held
// while the dispatcher runs, while a session is released or while a connection is closed (closing
// waits for the I/O thread).
//
// The module is in the client's module list only; nothing looks it up in the ServiceContainer. It
// finds the configuration (IJsonConfig), the application folder (AppPathConfigurator) and the session
// registry (ISessionController) there.

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/FilePath.h"
#include "modules/WSListener.h"

class IGAReporter;

namespace client {

class WSClientConnection;
class WSClientMessageDispatcher;

class WSAppListener : public WSListener {
 public:
  // Makes the analytics reporter for the configured analytics URL (tests give a fake).
  using ReporterFactory = std::function<std::shared_ptr<IGAReporter>(const std::string& url)>;

  static constexpr const char* kAnalyticsCategory = "Tessarin App";
  static constexpr const char* kAnalyticsAction = "ssl-local-websocket-auto-corrected";

  explicit WSAppListener(ReporterFactory reporters = {}, WSConnectionValidator::Resolver resolver = {});
  ~WSAppListener() override;

  std::string getModuleName() override { return "WSAppListener"; }

  // Also begins checking (and, when unusable, making) the pair on a thread of its own.
  void initialize() override;
  // Also waits for that check.
  void cleanup() override;
  bool listen() override;

 protected:
  void onMessage(ConnectionHandle connection, const Message& message) override;
  void onOpen(ConnectionHandle connection) override;
  void onClose(ConnectionHandle connection) override;
  bool configureTlsContext(ssl_st* connection) override;
  std::uint16_t firstPort() override;
  // A free port of its own after the api-port failed because another user's program holds it; else 0.
  std::uint16_t nextPort() override;
  std::string serviceHost() override { return "127.0.0.1"; }
  void cleanupSessions() override;
  void onTlsSetupFailed() override;

  std::shared_ptr<WSClientConnection> findConnection(const ConnectionHandle& connection);
  void addConnection(const ConnectionHandle& connection, std::shared_ptr<WSClientConnection> created);
  void removeConnection(const ConnectionHandle& connection);
  const std::shared_ptr<IGAReporter>& analyticsReporter();

 private:
  void reportCertificateEvent(const std::string& label);
  void publishPort();
  // Whether a port that refused the bind is held by others: no socket of this user on it, in any state.
  static bool heldByAnotherUser(std::uint16_t port);
  // Checks the pair and makes a new one when it is not usable; answers the application folder.
  fileops::FilePath repairCertificates();

  std::shared_ptr<WSClientMessageDispatcher> dispatcher_;
  std::map<ConnectionHandle, std::shared_ptr<WSClientConnection>, std::owner_less<ConnectionHandle>> connections_;
  std::mutex connectionsMutex_;
  ReporterFactory reporters_;
  std::shared_ptr<IGAReporter> analytics_;
  bool portInUseReported_ = false;
  bool ownPortReported_ = false;  // websocket thread
  bool certificatesPrepared_ = false;  // websocket thread
  // The check of the pair that initialize begins; the first listen waits for it. Last: it ends before
  // the members it uses.
  std::future<void> preparation_;
};

}  // namespace client
