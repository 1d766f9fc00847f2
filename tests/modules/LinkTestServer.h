#pragma once
// A secure websocket server for the connector tests, on the project's listener: it presents a given
// certificate and key, optionally requires a client certificate that verifies against a given
// authority, records what its peers send and sends or closes on request. Listens on 127.0.0.1 at a
// free port as soon as it runs (the system-ready event is published by the constructor, with the
// shared task pool replaced by an inline one for the server's life).

#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "modules/SharedTaskPool.h"
#include "modules/SystemReadyEvent.h"
#include "modules/WSListener.h"
#include "tests/modules/OpenConnections.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PemObjects.h"
#include "tests/support/PollUntil.h"

class LinkTestServer : public WSListener {
 public:
  struct Tls {
    std::string certificatePem;
    std::string keyPem;
    // Empty: no client certificate asked for.
    std::string clientAuthorityPem;
  };

  // Listens on `port`, or on a free port when it is 0.
  explicit LinkTestServer(Tls tls, std::uint16_t port = 0)
      : WSListener("LinkTestServer",
                   [](const std::string& name) -> std::vector<std::string> {
                     if (name == "localhost") return {"127.0.0.1"};
                     return {"127.0.0.1"};
                   }),
        tls_(std::move(tls)) {
    if (port == 0) ::close(listenLoopback(1, port));
    port_ = port;
    setPassInterval(std::chrono::milliseconds(1));
    setShutdownGrace(std::chrono::milliseconds(2000));
    modules::setSharedTaskPool({[] { return true; }, [](std::function<void()> task) { task(); }});
    initialize();
    start();
    SystemReadyEvent::publish(SystemReadyEvent{});
  }
  ~LinkTestServer() override {
    stop();
    cleanup();
    modules::setSharedTaskPool({});
  }

  std::string getModuleName() override { return "LinkTestServer"; }
  std::uint16_t listenPort() const { return port_; }
  bool waitListening() { return pollUntil([this] { return isListening(); }); }

  std::vector<std::string> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  int opens() const { return connections_.opens(); }
  int closes() const { return connections_.closes(); }
  // Sends to every open connection.
  void sendAll(const std::string& text) {
    for (const ConnectionHandle& connection : connections_.all()) sendText(connection, text);
  }
  void closeAll() {
    for (const ConnectionHandle& connection : connections_.all()) close(connection, 1000, "bye");
  }

 protected:
  void onOpen(ConnectionHandle connection) override { connections_.opened(connection); }
  void onClose(ConnectionHandle connection) override { connections_.closed(connection); }
  void onMessage(ConnectionHandle, const Message& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(message.payload);
  }
  bool configureTlsContext(ssl_ctx_st* context) override {
    if (!test_pem::useCertificateAndKey(context, tls_.certificatePem, tls_.keyPem)) return false;
    if (!tls_.clientAuthorityPem.empty()) {
      const test_pem::CertPtr authority = test_pem::readCertificate(tls_.clientAuthorityPem);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(context), authority.get());
      SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
  }
  std::uint16_t firstPort() override { return port_; }
  std::uint16_t nextPort() override { return 0; }
  std::string serviceHost() override { return "127.0.0.1"; }
  void cleanupSessions() override {
    for (const ConnectionHandle& connection : connections_.all()) shutdown(connection);
  }
  void onTlsSetupFailed() override {}

 private:
  const Tls tls_;
  std::uint16_t port_ = 0;
  OpenConnections connections_;
  mutable std::mutex mutex_;  // guards received_
  std::vector<std::string> received_;
};
