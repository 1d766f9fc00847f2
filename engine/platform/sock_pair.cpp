/*
 * Makes the connected pair in a local array first, so the caller's entries receive either two open
 * descriptors or SOCK_INVALID twice.
 */
#include "engine/platform/sock_pair.h"

#include <sys/socket.h>

#include <cerrno>

#include "engine/platform/err_code.h"
#include "engine/platform/err_errno.h"
#include "engine/platform/sock_options.h"

int32_t sock_pair_create(int32_t pair[2]) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    err_set_last_from_errno(errno, ERR_KIND_SOCKET);
    pair[0] = pair[1] = SOCK_INVALID;
    return -1;
  }
  pair[0] = fds[0];
  pair[1] = fds[1];
  return 0;
}
