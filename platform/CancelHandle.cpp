#include "platform/CancelHandle.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

CancelHandle::CancelHandle() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

CancelHandle::~CancelHandle() { ::close(fd_); }

bool CancelHandle::signal() {
  if (signalled_.exchange(true, std::memory_order_acq_rel)) return false;
  // The counter is never read back, so the handle stays readable.
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace platform
