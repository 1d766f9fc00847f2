/*
 * Wraps the descriptor calls behind the socket helpers and turns failures into the engine's error
 * codes. Most failures pass through fail_with_errno, which stores the last error and yields -1.
 * Both public waits run wait_for, a poll loop on one descriptor that measures against a fixed
 * deadline.
 */
#include "engine/platform/sock_options.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/time_clock.h"

namespace {

// Reads errno at once, so call it directly after the failed system call, before anything else can
// change errno.
int32_t fail_with_errno() {
  err_set_last_from_errno(errno, ERR_KIND_SOCKET);
  return -1;
}

int32_t wait_for(int32_t socket, short events, int32_t milliseconds) {
  int64_t deadline = 0;
  if (milliseconds >= 0) {
    time_monotonic_us(&deadline);
    deadline += static_cast<int64_t>(milliseconds) * 1000;
  }
  pollfd entry{socket, events, 0};
  int timeout = milliseconds < 0 ? -1 : milliseconds;
  for (;;) {
    const int n = poll(&entry, 1, timeout);
    if (n > 0) {
      // For a descriptor that is not open, poll succeeds and sets POLLNVAL, so the error has to be
      // made here from EBADF.
      if (entry.revents & POLLNVAL) {
        err_set_last_from_errno(EBADF, ERR_KIND_SOCKET);
        return -1;
      }
      return 0;
    }
    if (n == 0) return 1;
    if (errno != EINTR) return fail_with_errno();
    // After a signal the time left comes from the deadline, so repeated signals cannot stretch the
    // wait: 1500 us left gives (1500 + 999) / 1000 = 2 ms. An unlimited wait keeps its timeout of
    // -1.
    if (milliseconds >= 0) {
      int64_t now = 0;
      time_monotonic_us(&now);
      // Round up so that a wait never ends before its time.
      timeout = now >= deadline ? 0 : static_cast<int>((deadline - now + 999) / 1000);
    }
  }
}

}  // namespace

int32_t sock_close(int32_t socket) {
  if (close(socket) != 0) return fail_with_errno();
  return 0;
}

int32_t sock_set_no_inherit(int32_t handle, int32_t* error) {
  const int flags = fcntl(handle, F_GETFD);
  if (flags < 0 || fcntl(handle, F_SETFD, flags | FD_CLOEXEC) != 0) {
    if (error != nullptr) *error = err_make_code(err_windows_from_errno(errno), ERR_KIND_WINDOWS);
    return -1;
  }
  return handle;
}

int32_t sock_set_blocking(int32_t socket, int32_t flag) {
  const int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return fail_with_errno();
  const int wanted = flag != 0 ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  // The second fcntl is skipped when the mode is already the wanted one.
  if (wanted != flags && fcntl(socket, F_SETFL, wanted) != 0) return fail_with_errno();
  return 0;
}

int32_t sock_set_nagle(int32_t socket, int32_t flag) {
  // The option is the reverse of the flag: Nagle on means TCP_NODELAY 0.
  const int no_delay = flag != 0 ? 0 : 1;
  if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay) != 0) return fail_with_errno();
  return 0;
}

int32_t sock_wait_readable(int32_t socket, int32_t milliseconds) { return wait_for(socket, POLLIN, milliseconds); }

int32_t sock_wait_writable(int32_t socket, int32_t milliseconds) { return wait_for(socket, POLLOUT, milliseconds); }
