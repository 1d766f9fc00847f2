/*
 * Wraps the socket calls so that callers get plain results and need not handle interrupted calls
 * themselves. connectSocket counts on a non-blocking descriptor, as openSocket makes it: connect
 * returns at once and waitForSocket does the waiting, with the time limit and the cancel handle.
 * Short sends and EAGAIN are left to the caller. Nothing here closes a descriptor, not even after
 * a failed connect.
 */
#include "platform/Socket.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/ErrorText.h"
#include "platform/SocketWait.h"

namespace platform {

int openSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

bool setNonBlocking(int fd, bool nonBlocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

int connectSocket(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout,
                  int cancelFd) {
  if (::connect(fd, address, length) == 0) return 0;
  // An interrupted connect goes on in the background, so EINTR is waited out just like
  // EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  switch (waitForSocket(fd, WaitFor::writing, cancelFd, timeout)) {
    case WaitResult::ready:
      break;
    case WaitResult::timedOut:
      return ETIMEDOUT;
    case WaitResult::cancelled:
      return ECANCELED;
    case WaitResult::failed:
      return errno;
  }
  int error = 0;
  socklen_t size = sizeof error;
  // Becoming writable only says that the attempt has ended; SO_ERROR says how: 0 when connected,
  // else for example ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

ssize_t sendNoSignal(int fd, const void* data, std::size_t length) {
  ssize_t sent;
  do {
    sent = ::send(fd, data, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

ssize_t receive(int fd, void* buffer, std::size_t size) {
  ssize_t received;
  do {
    received = ::recv(fd, buffer, size, 0);
  } while (received < 0 && errno == EINTR);
  return received;
}

std::string socketErrorText(int errorNumber) {
  return errorText(errorNumber) + " (" + std::to_string(errorNumber) + ")";
}

}  // namespace platform
