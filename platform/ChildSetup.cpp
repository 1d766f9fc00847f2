/*
 * Clears what a forked child has inherited, its descriptors and signal settings, before it runs
 * another program.
 */
#include "platform/ChildSetup.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace platform {

void closeDescriptors(unsigned first, unsigned last) {
  // Callers may pass an empty range: with 3 as the lowest descriptor to keep, the range below it
  // is 3 to 2.
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Kernels without close_range: close one by one up to the descriptor limit.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const unsigned top = limit > 0 && static_cast<unsigned long>(limit) - 1 < last ? static_cast<unsigned>(limit - 1) : last;
  // Stopping at UINT_MAX keeps the counter from wrapping to 0.
  for (unsigned fd = first; fd <= top && fd != UINT_MAX; ++fd) ::close(static_cast<int>(fd));
}

void resetSignals() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace platform
