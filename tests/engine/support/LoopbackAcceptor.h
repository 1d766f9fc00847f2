#pragma once
// The listening half of the engine's test servers: a TCP listener on 127.0.0.1 at a free port, one
// accept thread, and one thread per accepted connection, which runs the server's serve(socket).
//
// Sockets: every accepted connection, and every further socket a server hands to track() (such as a
// proxy's upstream connection), is shut down by stop(), so that a serve thread blocked reading or
// writing it ends, and closed once every thread is joined. serve never closes them itself.
//
// Threads: stop() shuts the listener and every tracked socket down, then joins the accept thread and
// every serve thread; it is idempotent and the destructor calls it. A server calls stop() first thing
// in its own destructor (after waking what its serve threads may wait on besides these sockets), so
// that no serve thread outlives the members it uses. Accessors are safe on any thread.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace engine_test {

class LoopbackAcceptor {
 public:
  using Serve = std::function<void(int socket)>;

  // Listens and accepts at once.
  explicit LoopbackAcceptor(Serve serve);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int port() const { return port_; }
  int accepted() const;  // connections accepted so far
  void track(int socket);
  void stop();

 private:
  void accept_loop();

  Serve serve_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::vector<int> sockets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace engine_test
