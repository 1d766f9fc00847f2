/*
 * Runs a loopback TLS server for tests on one thread of its own, taking clients one after another
 * and treating each as the configured behaviour says. The constructor prepares the TLS context,
 * the listener and a stop pipe, then starts the thread; run accepts a connection, serve acts on
 * it, and accept_tls does the handshakes and records their outcome. The accessors read those
 * records under the mutex, so a test may call them while a connection is in progress. The
 * destructor wakes the thread wherever it is blocked, and joins it before releasing what it uses.
 */
#include "tests/engine/support/TlsTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "http/SocketBio.h"
#include "tests/support/PemObjects.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS test server: ") + what);
}

// Takes the earliest queued error, usually the root cause, and drops the rest. With an empty queue
// code 0 is formatted, so the text is not empty even then.
std::string library_error() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

test_pem::CertPtr read_certificate(const std::string& pem) {
  test_pem::CertPtr certificate = test_pem::readCertificate(pem);
  check(certificate != nullptr, "certificate");
  return certificate;
}

test_pem::KeyPtr read_key(const std::string& pem) {
  test_pem::KeyPtr key = test_pem::readKey(pem);
  check(key != nullptr, "key");
  return key;
}

}  // namespace

TlsTestServer::TlsTestServer(Options options) : options_(std::move(options)) {
  check(!options_.chain.empty(), "no certificate");
  context_ = SSL_CTX_new(TLS_server_method());
  check(context_ != nullptr, "context");
  SSL_CTX_set_min_proto_version(context_, options_.tlsVersion);
  SSL_CTX_set_max_proto_version(context_, options_.tlsVersion);
  // OpenSSL refuses suites without encryption at security level 1 and above, even when the cipher
  // list names them.
  if (options_.nullCiphers) SSL_CTX_set_security_level(context_, 0);
  check(SSL_CTX_set_cipher_list(context_, options_.cipherList.c_str()) == 1, "cipher list");
  const test_pem::CertPtr certificate = read_certificate(options_.chain[0].certificatePem);
  const test_pem::KeyPtr key = read_key(options_.chain[0].keyPem);
  // The first chain entry is the server's own certificate and the only one whose key is used. The
  // context takes its own references, so the local pointers may go at the end of the constructor.
  check(SSL_CTX_use_certificate(context_, certificate.get()) == 1 && SSL_CTX_use_PrivateKey(context_, key.get()) == 1,
        "server certificate");
  for (size_t i = 1; i < options_.chain.size(); ++i) {
    const test_pem::CertPtr extra = read_certificate(options_.chain[i].certificatePem);
    check(SSL_CTX_add1_chain_cert(context_, extra.get()) == 1, "chain certificate");
  }
  SSL_CTX_set_client_hello_cb(context_, &TlsTestServer::on_client_hello, this);
  // No session resumption: every handshake is a full one, with the whole chain checked.
  SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context_, SSL_OP_NO_TICKET);
  // The option above stops tickets in TLS 1.2; TLS 1.3 would still send stateful ones without
  // this.
  SSL_CTX_set_num_tickets(context_, 0);

  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_ >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the system chooses a free one and getsockname reads it back.
  check(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 8) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
        "listen");
  port_ = ntohs(address.sin_port);
  check(pipe2(stop_, O_CLOEXEC) == 0, "stop pipe");
  // Started last, since run uses the context, the listener and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

TlsTestServer::~TlsTestServer() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    // Wakes a blocking read or handshake of the current connection.
    if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
  }
  // Ends the poll in run when no connection is being served.
  const char byte = 0;
  (void)!write(stop_[1], &byte, 1);
  thread_.join();
  close(listener_);
  close(stop_[0]);
  close(stop_[1]);
  SSL_CTX_free(context_);
}

std::vector<std::string> TlsTestServer::offeredCiphers() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return offered_;
}

int TlsTestServer::handshakes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return handshakes_;
}

// Counts from the server's start, not from the call: with two handshakes done, a count of 2
// returns at once. A failed handshake wakes the wait but does not end it; after 20 s the result is
// false.
bool TlsTestServer::waitForHandshakes(int count) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return handshakes_ >= count; });
}

std::string TlsTestServer::negotiated() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return negotiated_;
}

std::string TlsTestServer::lastError() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return lastError_;
}

// Called by OpenSSL inside SSL_accept, before a suite is chosen, so the offer is recorded even if
// the handshake then fails. Each hello replaces the list of the one before.
int TlsTestServer::on_client_hello(SSL* ssl, int*, void* self) {
  auto* server = static_cast<TlsTestServer*>(self);
  const unsigned char* suites = nullptr;
  const size_t length = SSL_client_hello_get0_ciphers(ssl, &suites);
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < length; i += 2) {
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, suites + i);
    if (cipher) {
      names.emplace_back(SSL_CIPHER_get_name(cipher));
    } else {
      char code[8];
      // A suite unknown to the library is kept by number: bytes 0a 0a become "0x0a0a", six
      // characters and the terminator.
      std::snprintf(code, sizeof code, "0x%02x%02x", suites[i], suites[i + 1]);
      names.emplace_back(code);
    }
  }
  std::lock_guard<std::mutex> hold(server->mutex_);
  server->offered_ = std::move(names);
  return SSL_CLIENT_HELLO_SUCCESS;
}

void TlsTestServer::run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over a client waiting to be accepted.
    if (fds[1].revents) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The destructor may have run its locked part between accept4 and here, when there was no
      // connection for it to shut down. Serving this one could then block and keep the join from
      // returning.
      if (stopping_) {
        close(fd);
        return;
      }
      connection_ = fd;
    }
    serve(fd);
    {
      // Cleared before the close, so the destructor cannot shut down a descriptor number that has
      // since been reused.
      std::lock_guard<std::mutex> hold(mutex_);
      connection_ = -1;
    }
    close(fd);
  }
}

void TlsTestServer::serve(int fd) {
  char buffer[4096];
  switch (options_.behaviour) {
    case Behaviour::silent:
      // Discards input without answering until the peer closes or the destructor shuts the socket
      // down.
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
      return;
    case Behaviour::dropInHello:
      // The hello is read whole and the peer's end awaited, so that closing sends no reset.
      (void)!read(fd, buffer, sizeof buffer);
      shutdown(fd, SHUT_WR);
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
      return;
    case Behaviour::dropAfterHandshake: {
      SSL* ssl = nullptr;
      // Freed without SSL_shutdown, so the peer sees the connection end with no close_notify.
      if (accept_tls(fd, &ssl)) SSL_free(ssl);
      return;
    }
    case Behaviour::renegotiate:
    case Behaviour::echo:
    case Behaviour::restartTls: {
      SSL* ssl = nullptr;
      if (!accept_tls(fd, &ssl)) return;
      if (options_.behaviour == Behaviour::renegotiate) {
        // Only marks the renegotiation as due; the client's reply is handled later, by the reads
        // in echo.
        SSL_renegotiate(ssl);
        SSL_do_handshake(ssl);  // sends the hello request
        SSL_write(ssl, "k", 1);
      }
      if (options_.behaviour == Behaviour::restartTls) {
        echo(ssl, true);
        SSL_shutdown(ssl);  // one close_notify; the peer's is not awaited
        SSL_free(ssl);
        ssl = nullptr;
        // A second handshake on the same TCP connection, with a fresh SSL object; it raises the
        // handshake count again.
        if (!accept_tls(fd, &ssl)) return;
      }
      echo(ssl, false);
      SSL_free(ssl);
      return;
    }
  }
}

// Sets *out only on success, and the caller then frees it; on failure the handle is already freed
// here.
bool TlsTestServer::accept_tls(int fd, SSL** out) {
  SSL* ssl = SSL_new(context_);
  check(ssl != nullptr, "handle");
  // Sends with MSG_NOSIGNAL: a client that went away mid-write gives an error, never SIGPIPE.
  BIO* bio = rest::net::newSocketBio(fd);
  check(bio != nullptr, "socket BIO");
  SSL_set_bio(ssl, bio, bio);
  // Leftover errors would otherwise be reported as the cause of this handshake's failure.
  ERR_clear_error();
  const int result = SSL_accept(ssl);
  // Locked only after SSL_accept, because on_client_hello takes the same mutex during it.
  std::lock_guard<std::mutex> hold(mutex_);
  if (result != 1) {
    lastError_ = library_error();
    SSL_free(ssl);
    changed_.notify_all();
    return false;
  }
  ++handshakes_;
  negotiated_ = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  changed_.notify_all();
  *out = ssl;
  return true;
}

// Returns when the peer closes, on an error, or, with once, after the data of a single read has
// been sent back in full.
void TlsTestServer::echo(SSL* ssl, bool once) {
  char buffer[16384];
  for (;;) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return;
    for (int sent = 0; sent < got;) {
      const int n = SSL_write(ssl, buffer + sent, got - sent);
      if (n <= 0) return;
      sent += n;
    }
    if (once) return;
  }
}
