#include "client/WSAppListener.h"

#include <openssl/ssl.h>

#include <filesystem>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "client/WSCertGenerator.h"
#include "client/WSClientConnection.h"
#include "client/WSClientMessageDispatcher.h"
#include "common/AppEnvironment.h"
#include "modules/LocalLinkPort.h"
#include "platform/ErrorText.h"
#include "platform/LocalPorts.h"
#include "common/AppPathConfigurator.h"
#include "config/IJsonConfig.h"
#include "http/GAReporterImpl.h"
#include "http/TransferConfigMask.h"
#include "modules/ISession.h"
#include "modules/ISessionController.h"
#include "modules/LocalCertificateFiles.h"
#include "modules/TlsPemInstall.h"
#include "modules/base/ServiceContainer.h"

namespace client {

WSAppListener::WSAppListener(ReporterFactory reporters, WSConnectionValidator::Resolver resolver)
    : WSListener("WSAppListener", std::move(resolver)),
      dispatcher_(std::make_shared<WSClientMessageDispatcher>()),
      reporters_(std::move(reporters)) {
  if (!reporters_) reporters_ = [](const std::string& url) { return std::make_shared<GAReporterImpl>(url); };
}

WSAppListener::~WSAppListener() {
  // The threads run handlers of this class: they end before its members go.
  stop();
  cleanup();
}

void WSAppListener::initialize() {
  WSListener::initialize();
  // Made (on a first start) while the rest of the program starts and the system-ready event comes:
  // the first listen waits for the pair.
  try {
    preparation_ = std::async(std::launch::async, [this] { repairCertificates(); });
  } catch (const std::system_error&) {
    // No thread to be had: the first listen checks the pair itself.
  }
}

void WSAppListener::cleanup() {
  WSListener::cleanup();
  if (preparation_.valid()) preparation_.wait();
}

bool WSAppListener::listen() {
  // Before the first peer can come: the connecting programs read the files before they dial.
  if (!certificatesPrepared_) {
    if (preparation_.valid()) {
      preparation_.get();
    } else {
      repairCertificates();
    }
    certificatesPrepared_ = true;
  }
  if (WSListener::listen()) {
    portInUseReported_ = false;
    publishPort();
    return true;
  }
  // Another user's holder is no failure to report: nextPort moves on to a port of this session's own.
  if (!portInUseReported_ && lastListenError() == std::errc::address_in_use && !heldByAnotherUser(port())) {
    log()->warning("Port ", port(),
                   " on 127.0.0.1 belongs to another session: another user's TessarinClient (or another program) "
                   "holds it; this session's programs cannot reach this client until it is free, trying again");
    portInUseReported_ = true;
  }
  return false;
}

std::uint16_t WSAppListener::nextPort() {
  // Only another user's socket moves this client: one of this user's own (a second client) keeps
  // the port, so that a user never has two clients.
  const std::uint16_t configured = firstPort();
  if (port() != configured || lastListenError() != std::errc::address_in_use || !heldByAnotherUser(configured))
    return 0;
  const std::uint16_t own = platform::freeLoopbackPort();
  if (own != 0 && !ownPortReported_) {
    log()->info("Port ", configured, " on 127.0.0.1 is held by another user's program: listening on a port of this "
                "session's own (", own, "), which this session's programs find in the application folder");
    ownPortReported_ = true;
  }
  return own;
}

bool WSAppListener::heldByAnotherUser(std::uint16_t port) {
  // After a refused bind: a port where no socket of this user shows is held by someone else, whether
  // another user's socket (listening, bound only, connected) or one nobody holds any more (a
  // TIME_WAIT left without address reuse, which keeps the port out for a minute). This client's own
  // connections reuse the address and keep no bind of its out.
  return platform::noSocketOfThisUser(port);
}

void WSAppListener::publishPort() {
  const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(
      ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath());
  const int error = link_port::publish(*environment, port());
  if (error != 0) {
    log()->error("Cannot write ", link_port::kFileName, " (port ", port(), "): ", platform::errorText(error));
  } else if (log()->is_enabled(logger::debug)) {
    log()->debug("Listening for this session's programs on port ", port());
  }
}

void WSAppListener::onOpen(ConnectionHandle connection) {
  if (log()->is_enabled(logger::trace)) log()->trace("connection opened: ", connectionText(connection));
  addConnection(connection, std::make_shared<WSClientConnection>(*this, connection));
}

void WSAppListener::onMessage(ConnectionHandle connection, const Message& message) {
  const std::shared_ptr<WSClientConnection> found = findConnection(connection);
  if (!found) {
    if (log()->is_enabled(logger::debug))
      log()->debug("message from unregistered connection - ignored, command: ", TransferConfigMask::mask(message.payload));
    return;
  }
  dispatcher_->onMessage(found, message.payload);
}

void WSAppListener::onClose(ConnectionHandle connection) {
  if (log()->is_enabled(logger::trace)) log()->trace("connection closed: ", connectionText(connection));
  removeConnection(connection);
}

std::shared_ptr<WSClientConnection> WSAppListener::findConnection(const ConnectionHandle& connection) {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  const auto found = connections_.find(connection);
  return found == connections_.end() ? nullptr : found->second;
}

void WSAppListener::addConnection(const ConnectionHandle& connection, std::shared_ptr<WSClientConnection> created) {
  std::shared_ptr<WSClientConnection> replaced;
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  std::shared_ptr<WSClientConnection>& entry = connections_[connection];
  replaced = std::move(entry);
  entry = std::move(created);
}

void WSAppListener::removeConnection(const ConnectionHandle& connection) {
  // Released after the lock: the last reference to a session may go with them.
  std::shared_ptr<WSClientConnection> removed;
  std::shared_ptr<ISession> session;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    removed = std::move(found->second);
    connections_.erase(found);
    session = removed->takeSession();
    if (session) ServiceContainer::resolve<ISessionController>()->removeSession(session->id());
  }
  removed->markClosed();
}

void WSAppListener::cleanupSessions() {
  std::map<ConnectionHandle, std::shared_ptr<WSClientConnection>, std::owner_less<ConnectionHandle>> closing;
  std::vector<std::shared_ptr<ISession>> sessions;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    log()->trace("conns size: ", connections_.size());
    ServiceContainer::resolve<ISessionController>()->removeAllSessions();
    closing.swap(connections_);
    for (auto& entry : closing) sessions.push_back(entry.second->takeSession());
  }
  // Outside the lock: a close waits for the I/O thread, whose close handler takes the lock.
  for (auto& entry : closing) {
    entry.second->markClosed();
    shutdown(entry.first);
  }
}

fileops::FilePath WSAppListener::repairCertificates() {
  const fileops::FilePath base = ServiceContainer::resolve<AppPathConfigurator>()->getAppBasePath();
  WSCertGenerator generator(base);
  if (!generator.checkCertificates()) {
    log()->debug("SSL_WS: Creating new certs");
    // Making the first pair (a first start, or after this server deleted an unusable one) corrects
    // nothing: only a pair that was there and did not check is reported.
    const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(base);
    bool found = false;
    for (const fileops::FilePath& file : {environment->getCertFile(), environment->getKeyFile()}) {
      std::error_code ec;
      found = found || std::filesystem::symlink_status(file.getUtf8String(), ec).type() != std::filesystem::file_type::not_found;
    }
    if (found) reportCertificateEvent("SSL Cert/Key regenerated");
    generator.createCertificates();
  }
  return base;
}

bool WSAppListener::configureTlsContext(ssl_st* connection) {
  // The files as they are now, repaired first, for the peer that is handshaking now.
  const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(repairCertificates());
  const LocalCertificatePair files = LocalCertificateFiles(environment).readOnce();
  // The key after the certificate: a key is refused unless it matches the certificate in place.
  const unsigned long chainError = tls_pem::useCertificateChain(connection, files.certificatePem);
  const unsigned long keyError = tls_pem::usePrivateKey(connection, files.keyPem);
  const unsigned long authorityError = tls_pem::addCertificateAuthority(connection, files.certificatePem);
  if (keyError == 0 && chainError == 0 && authorityError == 0) {
    SSL_set_verify(connection, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, SSL_get_verify_callback(connection));
    return true;
  }

  log()->debug("SSL_WS: use_private_key error: ", keyError, ", message: ", tls_pem::errorText(keyError));
  log()->debug("SSL_WS: use_certificate_chain error: ", chainError, ", message: ", tls_pem::errorText(chainError));
  log()->debug("SSL_WS: add_certificate_authority error: ", authorityError, ", message: ", tls_pem::errorText(authorityError));
  log()->warning("SSL_WS: Private key or cert file cannot be read. Deleting certs");
  for (const fileops::FilePath& file : {environment->getKeyFile(), environment->getCertFile()}) {
    std::error_code ec;
    std::filesystem::remove(file.getUtf8String(), ec);
    if (ec) throw std::system_error(ec, "cannot delete " + file.getUtf8String());
  }
  reportCertificateEvent("SSL Cert/Key deleted");
  return false;
}

std::uint16_t WSAppListener::firstPort() { return ServiceContainer::resolve<IJsonConfig>()->getApiPort(); }

void WSAppListener::onTlsSetupFailed() { reportCertificateEvent("SSL authentication rejected"); }

const std::shared_ptr<IGAReporter>& WSAppListener::analyticsReporter() {
  if (!analytics_) analytics_ = reporters_(ServiceContainer::resolve<IJsonConfig>()->getAnalyticsUrl());
  return analytics_;
}

void WSAppListener::reportCertificateEvent(const std::string& label) {
  analyticsReporter()->reportEvent(kAnalyticsCategory, kAnalyticsAction, label, -1);
}

}  // namespace client
