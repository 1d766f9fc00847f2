#pragma once
// A secure websocket server for the connector tests, on the project's listener: it presents a given
// certificate and key, optionally requires a client certificate that verifies against a given
// authority, records what its peers send, answers each text with what its answer function gives, and
// sends or closes on request. Listens on 127.0.0.1 at a free port as soon as it runs (the system-ready
// event is published by the constructor, with the shared task pool replaced by an inline one for the
// server's life).
//
// The constructor starts the listener's threads, which call this class's handlers at once: the class
// is final, so that no derived part is still being built (its handlers not yet in place) when they
// run. Behaviour that differs per test goes through the answer function.

#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "modules/SharedTaskPool.h"
#include "modules/SystemReadyEvent.h"
#include "modules/WSListener.h"
#include "tests/modules/OpenConnections.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/PemObjects.h"
#include "tests/support/PollUntil.h"

class LinkTestServer final : public WSListener {
 public:
  // The text sent back on the same connection for one received text (empty: nothing). Called on the
  // listener's I/O thread, one text at a time.
  using Answer = std::function<std::string(const std::string& text)>;

  struct Tls {
    std::string certificatePem;
    std::string keyPem;
    // Empty: no client certificate asked for.
    std::string clientAuthorityPem;
  };

  // Listens on `port`, or on a free port when it is 0.
  explicit LinkTestServer(Tls tls, std::uint16_t port = 0, Answer answer = {})
      : WSListener("LinkTestServer",
                   [](const std::string& name) -> std::vector<std::string> {
                     if (name == "localhost") return {"127.0.0.1"};
                     return {"127.0.0.1"};
                   }),
        tls_(std::move(tls)),
        answer_(std::move(answer)) {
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
  // Closes every open connection; one whose closing handshake has begun already (its close not yet
  // reported) has nothing left to close.
  void closeAll() {
    for (const ConnectionHandle& connection : connections_.all()) {
      try {
        close(connection, 1000, "bye");
      } catch (const std::system_error&) {
      }
    }
  }

 protected:
  void onOpen(ConnectionHandle connection) override { connections_.opened(connection); }
  void onClose(ConnectionHandle connection) override { connections_.closed(connection); }
  void onMessage(ConnectionHandle connection, const Message& message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(message.payload);
    }
    if (!answer_) return;
    const std::string reply = answer_(message.payload);
    if (!reply.empty()) sendText(connection, reply);
  }
  bool configureTlsContext(ssl_st* connection) override {
    if (!test_pem::useCertificateAndKey(connection, tls_.certificatePem, tls_.keyPem)) return false;
    return tls_.clientAuthorityPem.empty() || test_pem::trustOnly(connection, tls_.clientAuthorityPem);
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
  const Answer answer_;
  std::uint16_t port_ = 0;
  OpenConnections connections_;
  mutable std::mutex mutex_;  // guards received_
  std::vector<std::string> received_;
};
