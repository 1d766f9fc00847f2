#include "http/SslTcpSocket.h"

#include <algorithm>
#include <cerrno>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "http/CertificateVerification.h"
#include "http/NetworkErrors.h"
#include "http/SocketBio.h"
#include "http/WinOpensslTruststore.h"

namespace rest {
namespace net {

constexpr std::chrono::milliseconds ssl_tcp_socket::defaultHandshakeTimeout;
constexpr std::size_t ssl_tcp_socket::writeChunk;

ssl_tcp_socket::ssl_tcp_socket(int handle, std::shared_ptr<end_point_t> endPoint, std::string host)
    : tcp_socket(handle, std::move(endPoint)), host_(std::move(host)), sslLog_(logger::get_logger("ssl_tcp_socket")) {}

ssl_tcp_socket::~ssl_tcp_socket() { cancel(); }

std::shared_ptr<socket_device> ssl_tcp_socket::upgrade(const std::string&) { return shared_from_this(); }

void ssl_tcp_socket::handshake() {
  std::lock_guard<std::mutex> lock(mutex_);
  setUp();
}

void ssl_tcp_socket::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!context_) setUp();
}

void ssl_tcp_socket::setUp() {
  createContext();
  runHandshake();
  checkServerCertificate();
  setBlocking(false);
}

void ssl_tcp_socket::createContext() {
  ERR_clear_error();
  context_ = SSL_CTX_new(TLS_client_method());
  if (!context_) throw ssl_network_error(SSLhelper::sslErrorText("Failed to create SSL context", ERR_get_error()));
  if (!SSLhelper::setupVerification(context_, host_.c_str()))
    throw ssl_network_error(
        SSLhelper::sslErrorText("Failed to setup SSL verification callbacks", ERR_get_error()));
  SSLhelper::win_openssl_truststore::shared()->apply(context_);

  ssl_ = SSL_new(context_);
  if (!ssl_) throw ssl_network_error(SSLhelper::sslErrorText("Could not create ssl handle", ERR_get_error()));
  BIO* bio = newSocketBio(handle_);
  if (!bio) throw ssl_network_error(SSLhelper::sslErrorText("Could not create ssl handle", ERR_get_error()));
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_tlsext_host_name(ssl_, host_.c_str());
}

void ssl_tcp_socket::runHandshake() {
  // No process-wide lock: every handshake waits only for its own peer, and a cancel ends the wait.
  setBlocking(false);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_connect(ssl_);
    if (result == 1) return;
    const int kind = SSL_get_error(ssl_, result);
    if (result < 0 && kind == SSL_ERROR_WANT_READ) {
      if (!waitFor(kind, handshakeTimeout_))
        throw ssl_network_error(SSLhelper::sslErrorText("Failed to connect for reading", SSL_ERROR_WANT_READ));
    } else if (result < 0 && kind == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(kind, handshakeTimeout_))
        throw ssl_network_error(SSLhelper::sslErrorText("Failed to connect for writing", SSL_ERROR_WANT_WRITE));
    } else {
      // Also a handshake that the peer ended in an orderly way (result 0).
      logRefusal();
      throw ssl_network_error(SSLhelper::sslErrorText("Failed to connect", static_cast<unsigned long>(kind)));
    }
  }
}

void ssl_tcp_socket::checkServerCertificate() {
  peerCertificate_ = SSL_get1_peer_certificate(ssl_);
  if (!peerCertificate_) throw ssl_network_error("Cannot get server cert");
  const long result = SSL_get_verify_result(ssl_);
  if (result != X509_V_OK) {
    logRefusal();
    throw ssl_network_error(SSLhelper::verifyErrorText("Failed to validate host certificate", result));
  }
}

void ssl_tcp_socket::logRefusal() const {
  if (!sslLog_->is_enabled(logger::warning)) return;
  // The error texts keep their designed form; this line tells support why the library refused, so an
  // expired certificate can be told from an intercepting proxy's. The error queue is only peeked at:
  // the exception's text takes it afterwards.
  const long verdict = SSL_get_verify_result(ssl_);
  std::string reason;
  if (verdict != X509_V_OK) {
    reason = X509_verify_cert_error_string(verdict);
    reason += " (" + std::to_string(verdict) + ")";
  } else if (const unsigned long queued = ERR_peek_last_error()) {
    const char* text = ERR_reason_error_string(queued);
    reason = text ? text : "error " + std::to_string(queued);
  } else {
    reason = "the connection ended during the handshake";
  }
  sslLog_->warning("TLS handshake with '", host_, "' failed: ", reason);
}

void ssl_tcp_socket::setBlocking(bool blocking) {
  // The handle stays non-blocking: waits go through poll() with the cancel handle.
  if (!blocking && ssl_) SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

bool ssl_tcp_socket::waitFor(int sslError, std::chrono::milliseconds timeout) {
  if (sslError == SSL_ERROR_WANT_READ) return waitForRead(timeout);
  return wait(platform::WaitFor::writing, timeout) == platform::WaitResult::ready;
}

std::int64_t ssl_tcp_socket::read(char* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ssl_ || cancelled()) return endOfInput(cancelled() ? read_end::cancelled : read_end::closed);
  if (size == 0) return 0;
  const int wanted = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int count = SSL_read(ssl_, buffer, wanted);
    if (count > 0) return count;
    const int kind = SSL_get_error(ssl_, count);
    const int error = errno;
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      if (!waitFor(kind, readTimeout_)) return -1;
      continue;
    }
    // A reset is a failure of the connection, not its end: the same error as on a plain connection.
    if (kind == SSL_ERROR_SYSCALL && error != 0 && error != EAGAIN && error != EWOULDBLOCK) {
      ERR_clear_error();
      throw network_error(errorText(error));
    }
    return endOfInput(read_end::closed);  // close_notify, or the peer closed without one
  }
}

std::int64_t ssl_tcp_socket::write(const char* data, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ssl_ || cancelled()) return -1;
  std::size_t written = 0;
  while (written < length) {
    ERR_clear_error();
    const int piece = static_cast<int>(std::min(writeChunk, length - written));
    const int count = SSL_write(ssl_, data + written, piece);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
      continue;
    }
    // A full send buffer waits for room (cancellable) instead of spinning.
    const int kind = SSL_get_error(ssl_, count);
    if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) return -1;
    if (!waitFor(kind, kind == SSL_ERROR_WANT_READ ? readTimeout_ : std::chrono::milliseconds(-1))) return -1;
  }
  return static_cast<std::int64_t>(length);
}

void ssl_tcp_socket::cancel() {
  // Wake a wait in progress first; it then lets go of the connection object.
  tcp_socket::cancel();
  std::lock_guard<std::mutex> lock(mutex_);
  release();
}

void ssl_tcp_socket::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  release();
}

void ssl_tcp_socket::release() {
  if (ssl_) {
    // One close_notify after a finished handshake, without waiting for the peer's.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (context_) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  if (peerCertificate_) {
    X509_free(peerCertificate_);
    peerCertificate_ = nullptr;
  }
  ERR_clear_error();
  tcp_socket::close();
}

void ssl_tcp_socket::addTrustedCa(const std::string& pem) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509* certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!certificate || !context_) {
    X509_free(certificate);
    throw ssl_network_error("Failed to load trusted CA from a string: " + pem);
  }
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context_), certificate);
  X509_free(certificate);
}

}  // namespace net
}  // namespace rest
