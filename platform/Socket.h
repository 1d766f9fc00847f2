#pragma once
// The BSD-socket calls of the HTTP client: non-blocking, close-on-exec sockets, a connect with a time-out
// and a cancel handle, and sends that never raise SIGPIPE.

#include <chrono>
#include <cstddef>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

namespace platform {

// A non-blocking, close-on-exec socket; -1 with errno set on failure.
int openSocket(int family, int type, int protocol);

// Sets or clears O_NONBLOCK; false with errno set on failure.
bool setNonBlocking(int fd, bool nonBlocking);

// Connects a non-blocking socket. Returns 0 or the error number: ETIMEDOUT after timeout, ECANCELED when
// cancelFd became readable, else the connect error.
int connectSocket(int fd, const sockaddr* address, socklen_t length, std::chrono::milliseconds timeout,
                  int cancelFd);

// send() with MSG_NOSIGNAL, retried on EINTR: a closed peer gives EPIPE, never SIGPIPE.
ssize_t sendNoSignal(int fd, const void* data, std::size_t length);

// recv(), retried on EINTR.
ssize_t receive(int fd, void* buffer, std::size_t size);

// The system's text of a socket error number followed by " (" number ")".
std::string socketErrorText(int errorNumber);

}  // namespace platform
