#pragma once
// A test server on 127.0.0.1 at a free port. Each accepted connection runs a handler on a thread of its
// own; every byte a connection receives is recorded (after decryption for TLS). Plain or TLS (a given
// certificate and key); a plain connection can also turn to TLS later (a proxy after CONNECT).
//
//   LoopbackServer server(LoopbackServer::answers({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
//   ... connect to server.port() ...
//   EXPECT_NE(server.received(0).find("GET / HTTP/1.1"), std::string::npos);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

// The server side of TLS: its certificate, its private key, and optional further chain certificates.
struct ServerTls {
  std::string certificatePem;
  std::string keyPem;
  std::string chainPem;
};

class LoopbackConnection {
 public:
  LoopbackConnection(int fd, int stopFd, std::size_t index);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  std::size_t index() const { return index_; }

  // Waits for more bytes and records them; false when the peer closed, on error, or when the server stops.
  bool readSome();
  // Reads until marker stands in the unconsumed bytes; returns them up to and including the marker and
  // consumes them. Empty when the connection ended first.
  std::string readUntil(const std::string& marker);
  // Reads and consumes exactly count bytes; empty when the connection ended first.
  std::string readBytes(std::size_t count);
  // One HTTP/1.1 request: its head and its body (Content-Length or chunked), as received. Empty when the
  // connection ended first.
  std::string readRequest();
  bool send(const std::string& bytes);
  // A server-side TLS handshake on this connection; false when it failed.
  bool startTls(const ServerTls& tls);
  // An orderly close (TLS: close_notify first).
  void close();
  // An abortive close: the peer gets a reset.
  void reset();
  // Stays silent until the server stops.
  void waitForStop();
  // Without waiting: whether the peer sent more (recorded, as readSome does), closed, or neither. A
  // server that stops counts as closed. For handlers that hold an answer back (a long poll).
  enum class Input { none, more, closed };
  Input pollInput();
  // Drops the bytes consumed so far from the record, so that a long-lived connection holds only what
  // it has not read yet (received() then starts there).
  void forgetConsumed();
  // Every byte received so far.
  std::string received() const;
  bool isTls() const { return ssl_ != nullptr; }
  // The server name the client sent in its TLS hello; empty without TLS or without a name.
  std::string serverName() const;

 private:
  enum class Ready { yes, closed };
  Ready waitFor(bool writing);

  int fd_;
  const int stopFd_;
  const std::size_t index_;
  ssl_ctx_st* context_ = nullptr;
  ssl_st* ssl_ = nullptr;
  mutable std::mutex mutex_;
  std::string received_;
  std::size_t consumed_ = 0;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(LoopbackConnection&)>;

  // Starts listening at once; with tls, every connection starts with a server-side handshake.
  explicit LoopbackServer(Handler handler, std::optional<ServerTls> tls = std::nullopt);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path, "https://..." for a TLS server.
  std::string url(const std::string& path = "/") const;

  std::size_t connectionCount() const;
  bool waitForConnections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The bytes received on connection `index` (in accept order); empty for a connection that never came.
  std::string received(std::size_t index) const;
  // Errors thrown by handlers, in order.
  std::vector<std::string> handlerErrors() const;

  // Wakes every handler waiting on its connection, closes everything (the listening socket too: the
  // port then refuses connections) and joins the threads.
  void stop();

  // A script: every request read, on any connection, gets the next answer; after an answer that carries
  // "Connection: close", and once the script is used up, the connection is closed.
  static Handler answers(std::vector<std::string> responses);

 private:
  void acceptLoop();

  Handler handler_;
  std::optional<ServerTls> tls_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<LoopbackConnection>> connections_;
  std::vector<std::thread> threads_;
  std::vector<std::string> errors_;
  std::thread acceptThread_;
  bool stopped_ = false;
};
