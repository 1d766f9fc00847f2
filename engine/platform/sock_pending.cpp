/*
 * Asks the kernel through ioctl; negative descriptors and negative counts also give 0.
 */
#include "engine/platform/sock_pending.h"

#include <sys/ioctl.h>

int32_t sock_bytes_pending(int32_t socket) {
  int pending = 0;
  if (socket < 0 || ioctl(socket, FIONREAD, &pending) != 0 || pending < 0) return 0;
  return pending;
}
