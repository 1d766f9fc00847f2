/*
 * Closes a descriptor and resets the caller's variable even on failure, so a second call cannot
 * close a number that has since been reused.
 */
#include "engine/platform/sys_handle.h"

#include <unistd.h>

int32_t sys_close_handle(int32_t* handle) {
  if (handle == nullptr || *handle < 0) return 0;
  const int result = close(*handle);
  *handle = -1;
  return result == 0 ? 1 : 0;
}
