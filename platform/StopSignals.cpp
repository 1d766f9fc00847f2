/*
 * Takes stop signals with sigwait on a thread of its own, so the handler runs as ordinary code
 * that may lock and allocate, unlike a real signal handler. The constructor blocks the signals
 * before it starts the thread, which inherits the mask that sigwait needs. The mutex guards the
 * handler between setHandler and the loop.
 */
#include "platform/StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace platform {

namespace {

// SIGUSR2 is only ever sent by the destructor, to end the wait.
sigset_t waitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = waitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { waitLoop(); });
}

StopSignals::~StopSignals() {
  // Sent while a handler runs, the signal stays pending until the next sigwait, so the join also
  // waits for that handler to return.
  pthread_kill(thread_.native_handle(), SIGUSR2);
  thread_.join();
}

void StopSignals::setHandler(std::function<void(int)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void StopSignals::waitLoop() {
  const sigset_t set = waitedSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGUSR2) return;
    std::function<void(int)> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The copy is called without the lock, so a handler may itself call setHandler without a
      // deadlock.
      handler = handler_;
    }
    if (handler) handler(signal);
  }
}

}  // namespace platform
