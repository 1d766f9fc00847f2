// The accept loop of the engine's test servers.
#include "tests/engine/support/LoopbackAcceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/engine/support/HttpWire.h"

namespace engine_test {

LoopbackAcceptor::LoopbackAcceptor(Serve serve) : serve_(std::move(serve)) {
  // Listener and port are set before the accept thread starts, so they can be read without the
  // lock.
  listener_ = listen_loopback(&port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackAcceptor::~LoopbackAcceptor() { stop(); }

int LoopbackAcceptor::accepted() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return accepted_;
}

void LoopbackAcceptor::track(int socket) {
  std::lock_guard<std::mutex> hold(mutex_);
  sockets_.push_back(socket);
}

void LoopbackAcceptor::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (const int s : sockets_) ::shutdown(s, SHUT_RDWR);
  }
  ::shutdown(listener_, SHUT_RDWR);
  // Joined without holding the mutex, because the accept loop and track() need it to finish. The
  // accept thread goes first, so that workers_ no longer grows while it is walked.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
  for (const int s : sockets_) ::close(s);
}

void LoopbackAcceptor::accept_loop() {
  for (;;) {
    const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> hold(mutex_);
    // A connection accepted after stop() has gone through the sockets would miss its shutdown, so
    // it is closed here and never served.
    if (s < 0 || stopping_) {
      if (s >= 0) ::close(s);
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    sockets_.push_back(s);
    ++accepted_;
    workers_.emplace_back([this, s] { serve_(s); });
  }
}

}  // namespace engine_test
