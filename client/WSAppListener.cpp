#include "client/WSAppListener.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "client/WSCertGenerator.h"
#include "client/WSClientConnection.h"
#include "client/WSClientMessageDispatcher.h"
#include "common/AppEnvironment.h"
#include "common/AppPathConfigurator.h"
#include "config/IJsonConfig.h"
#include "http/GAReporterImpl.h"
#include "http/TransferConfigMask.h"
#include "modules/ISession.h"
#include "modules/ISessionController.h"
#include "modules/LocalCertificateFiles.h"
#include "modules/base/ServiceContainer.h"

namespace client {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

Bio memoryBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The error the cipher library queued for the step that just failed, never 0 for a failure.
unsigned long stepError() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return code != 0 ? code : ERR_PACK(ERR_LIB_SSL, 0, ERR_R_PASSED_INVALID_ARGUMENT);
}

std::string errorText(unsigned long code) {
  if (code == 0) return "success";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

unsigned long usePrivateKey(SSL* connection, const std::string& pem) {
  ERR_clear_error();
  const Bio in = memoryBio(pem);
  const Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || SSL_use_PrivateKey(connection, key.get()) != 1) return stepError();
  return 0;
}

// The first certificate of the text as this side's, any further ones as its chain.
unsigned long useCertificateChain(SSL* connection, const std::string& pem) {
  ERR_clear_error();
  const Bio in = memoryBio(pem);
  Certificate first(in ? PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!first || SSL_use_certificate(connection, first.get()) != 1) return stepError();
  SSL_clear_chain_certs(connection);
  while (X509* next = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    if (SSL_add0_chain_cert(connection, next) != 1) {
      X509_free(next);
      return stepError();
    }
  }
  ERR_clear_error();  // the end of the text
  return 0;
}

// Every certificate of the text as a trust anchor of a verification store of the connection's own,
// which then verifies its peer's certificate.
unsigned long addCertificateAuthority(SSL* connection, const std::string& pem) {
  ERR_clear_error();
  const Bio in = memoryBio(pem);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return stepError();
  int added = 0;
  while (in) {
    const Certificate authority(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!authority) break;
    if (X509_STORE_add_cert(store, authority.get()) != 1) {
      X509_STORE_free(store);
      return stepError();
    }
    ++added;
  }
  if (added == 0 || SSL_set0_verify_cert_store(connection, store) != 1) {
    X509_STORE_free(store);
    return stepError();
  }
  ERR_clear_error();
  return 0;
}

}  // namespace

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

bool WSAppListener::listen() {
  // Before the first peer can come: the connecting programs read the files before they dial.
  if (!certificatesPrepared_) {
    repairCertificates();
    certificatesPrepared_ = true;
  }
  if (WSListener::listen()) {
    portInUseReported_ = false;
    return true;
  }
  if (!portInUseReported_ && lastListenError() == std::errc::address_in_use) {
    log()->warning("Port ", port(),
                   " on 127.0.0.1 belongs to another session: another user's TessarinClient (or another program) "
                   "holds it; this session's programs cannot reach this client until it is free, trying again");
    portInUseReported_ = true;
  }
  return false;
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
    reportCertificateEvent("SSL Cert/Key regenerated");
    generator.createCertificates();
  }
  return base;
}

bool WSAppListener::configureTlsContext(ssl_st* connection) {
  // The files as they are now, repaired first, for the peer that is handshaking now.
  const std::shared_ptr<AppEnvironment> environment = AppEnvironment::create(repairCertificates());
  const LocalCertificatePair files = LocalCertificateFiles(environment).readOnce();
  // The key after the certificate: a key is refused unless it matches the certificate in place.
  const unsigned long chainError = useCertificateChain(connection, files.certificatePem);
  const unsigned long keyError = usePrivateKey(connection, files.keyPem);
  const unsigned long authorityError = addCertificateAuthority(connection, files.certificatePem);
  if (keyError == 0 && chainError == 0 && authorityError == 0) {
    SSL_set_verify(connection, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, SSL_get_verify_callback(connection));
    return true;
  }

  log()->debug("SSL_WS: use_private_key error: ", keyError, ", message: ", errorText(keyError));
  log()->debug("SSL_WS: use_certificate_chain error: ", chainError, ", message: ", errorText(chainError));
  log()->debug("SSL_WS: add_certificate_authority error: ", authorityError, ", message: ", errorText(authorityError));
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
