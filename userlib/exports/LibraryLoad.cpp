// What loading the user library does besides constructing its static objects: nothing but one step
// for the library's sockets. A write to a closed peer must fail with EPIPE, not end the user
// interface's process, so SIGPIPE is ignored, but only while it still has its default disposition: a
// host program that installed its own handler, or already ignores the signal, keeps what it chose.
// The library starts no thread and no service at load; the process controller does that.

#include <signal.h>

namespace {

struct IgnoreSigpipeWhileDefault {
  IgnoreSigpipeWhileDefault() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  }
};

const IgnoreSigpipeWhileDefault ignoreSigpipeWhileDefault;

}  // namespace
