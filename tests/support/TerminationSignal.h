#pragma once
// For the stand-in programs under tests/: the end of a run is SIGTERM, SIGINT or SIGHUP. blockTermination
// blocks the three in the calling thread before any other thread starts (threads inherit the mask),
// so no thread is interrupted by them and waitForTermination receives the one that comes, whenever it
// comes; SIGPIPE is ignored, so a peer that goes away never ends the program.

#include <signal.h>

inline sigset_t terminationSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  return set;
}

inline void blockTermination() {
  const sigset_t set = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// The signal that ended the wait.
inline int waitForTermination() {
  const sigset_t set = terminationSignals();
  int received = 0;
  while (::sigwait(&set, &received) != 0) {
  }
  return received;
}
