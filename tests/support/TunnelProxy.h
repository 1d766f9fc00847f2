#pragma once
// A loopback HTTP proxy for tests that answers CONNECT. It records the bytes of every request head it
// receives; with a 200 answer it connects to 127.0.0.1 on the port the CONNECT line names and relays
// bytes both ways until either side closes; with another status it answers, then records whatever
// else the client sends until the client closes.
//
// With the answer status FORWARD it is a forwarding proxy instead: every connection is relayed as it
// is to `forwardPort` (the origin then sees the absolute-form request lines that clients send to a
// proxy), and everything the client sends is recorded.
//
// The routing form decides per CONNECT line by its target's host name and port: a route gives the
// 127.0.0.1 port the tunnel leads to, or 0, which refuses it with 403 (and so does a head that is no
// CONNECT line); the journal, when given, hears every request line (the head's first line) and the
// port it led to (0 for a refusal) before the answer goes out. A relay ends when both sides stay
// silent for `idle`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TunnelProxy {
 public:
  using Route = std::function<std::uint16_t(const std::string& host, std::uint16_t port)>;
  using Journal = std::function<void(const std::string& requestLine, std::uint16_t forwardedTo)>;

  // `answerStatus` 200 opens the tunnel; another status (407) refuses it. A `forwardPort` other than 0
  // is where every tunnel leads, whatever port the CONNECT line names (a target on port 443).
  static constexpr int FORWARD = 0;

  explicit TunnelProxy(int answerStatus = 200, std::uint16_t forwardPort = 0);
  TunnelProxy(Route route, Journal journal, std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The bytes received on each connection so far: the CONNECT head, and after a refusal everything
  // else the client sent (relayed bytes are not kept).
  std::vector<std::string> received() const;
  // Waits (at most 10 s) until `count` connections have ended.
  bool waitForConnections(std::size_t count) const;

 private:
  void acceptLoop();
  void serve(int client);
  // Waits (at most 10 s) for fd to have bytes; false on time-out or when the proxy is being destroyed.
  bool readable(int fd) const;
  // Relays until either side closes; with a `record` index, the client's bytes are kept there too.
  void relay(int client, int server, std::size_t record = SIZE_MAX);

  TunnelProxy(Route route, Journal journal, std::chrono::milliseconds idle, int answerStatus,
              std::uint16_t forwardPort);
  // The port a tunnel for the head's CONNECT line leads to; 0 refuses it.
  std::uint16_t routeOf(const std::string& head) const;

  const int answerStatus_;
  const std::uint16_t forwardPort_;
  const Route route_;
  const Journal journal_;
  const int idleMs_ = 10000;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::size_t ended_ = 0;
  std::atomic<bool> stopping_{false};
};
