#pragma once
// A test HTTP forward proxy on 127.0.0.1 at a free port that keeps client connections alive: each
// client connection gets one upstream connection, opened at its first request, and every request
// and response passes whole, one after the other, for as long as both sides keep their connections.
//
// A request must use the absolute form "METHOD http://host:port/path HTTP/1.x" with host 127.0.0.1
// or localhost (anything else is answered "HTTP/1.1 403 Forbidden" and the connection closed); the
// proxy sends it upstream in origin form ("METHOD /path HTTP/1.x") with the header lines unchanged.
// A response is relayed by its Content-Length. When the upstream closes, the client connection is
// closed too.
//
// Threads: one accept thread and one per client connection, ended and joined by the destructor.

#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/support/LoopbackAcceptor.h"

namespace engine_test {

class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  int port() const { return acceptor_.port(); }
  int client_connections() const;
  int relayed_requests() const;
  std::vector<std::string> request_lines() const;  // as the clients sent them

 private:
  void serve(int client);

  mutable std::mutex mutex_;
  int relayed_ = 0;
  std::vector<std::string> lines_;
  LoopbackAcceptor acceptor_;  // last: its threads start once every other member is made
};

}  // namespace engine_test
