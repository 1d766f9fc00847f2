/*
 * Carries bytes over one TCP handle by first waiting for readiness and then calling the system, so
 * that a cancel can end the wait. connect stores the end point and calls open, which creates the
 * handle; read and write then loop over wait and the platform call. cancel only signals and leaves
 * the handle open, while close gives it back, so a thread stuck in a wait is woken by cancel.
 * upgrade moves the handle into a TLS socket and leaves this object without one.
 */
#include "http/TcpSocket.h"

#include <cerrno>
#include <stdexcept>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "http/NetworkErrors.h"
#include "http/SslTcpSocket.h"
#include "platform/Socket.h"

namespace rest {
namespace net {

constexpr std::chrono::milliseconds tcp_socket::defaultReadTimeout;
constexpr std::chrono::milliseconds tcp_socket::defaultConnectTimeout;

namespace {
const std::chrono::milliseconds noTimeout{-1};
}

tcp_socket::tcp_socket() : log_(logger::get_logger("tcp_socket")) {}

tcp_socket::tcp_socket(int handle, std::shared_ptr<end_point_t> endPoint)
    : handle_(handle), endPoint_(std::move(endPoint)), log_(logger::get_logger("tcp_socket")) {}

tcp_socket::~tcp_socket() {
  // In a destructor these calls reach this class's own versions, so a derived class must release
  // its own state in its own destructor.
  cancel();
  close();
}

std::string tcp_socket::errorText(int code) { return platform::socketErrorText(code); }

void tcp_socket::connect(std::shared_ptr<end_point_t> endPoint) {
  endPoint_ = std::move(endPoint);
  open();
}

void tcp_socket::open() {
  if (!endPoint_ || !endPoint_->addresses) {
    if (log_->is_enabled(logger::trace)) log_->trace("invalid endpoint: ", endPoint_ ? endPoint_->host : "");
    throw std::invalid_argument("The endpoint is null");
  }
  // Only the first address of the list is tried.
  const addrinfo* address = endPoint_->addresses;
  handle_ = platform::openSocket(address->ai_family, address->ai_socktype, address->ai_protocol);
  if (handle_ < 0) {
    // errno is saved before the string and log calls, which may overwrite it.
    const int error = errno;
    const std::string message = "cannot create socket for endpoint: " + endPoint_->host;
    if (log_->is_enabled(logger::trace)) log_->trace(message);
    throw connection_error(message + " Error: " + errorText(error));
  }
  // Requests are written in whole pieces by the stream buffer; small pieces must not wait for an ACK.
  const int on = 1;
  ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  const int error =
      platform::connectSocket(handle_, address->ai_addr, address->ai_addrlen, connectTimeout_, cancelHandle_.fd());
  if (error != 0) {
    // The handle stays open until close() or the destructor; the signal makes later reads and
    // writes fail at once.
    cancel();
    const std::string message = "cannot connect socket for endpoint: " + endPoint_->host;
    if (log_->is_enabled(logger::trace)) log_->trace(message);
    throw connection_error(message + " Error: " + errorText(error));
  }
}

platform::WaitResult tcp_socket::wait(platform::WaitFor what, std::chrono::milliseconds timeout) {
  return platform::waitForSocket(handle_, what, cancelHandle_.fd(), timeout);
}

bool tcp_socket::waitForRead(std::chrono::milliseconds timeout) {
  const platform::WaitResult result = wait(platform::WaitFor::reading, timeout);
  switch (result) {
    case platform::WaitResult::ready:
      return true;
    case platform::WaitResult::timedOut:
      lastReadEnd_ = read_end::timedOut;
      if (log_->is_enabled(logger::debug)) log_->debug("read wait timed out after ", timeout.count(), " ms");
      return false;
    case platform::WaitResult::cancelled:
      lastReadEnd_ = read_end::cancelled;
      return false;
    case platform::WaitResult::failed:
      break;
  }
  // A wait can also fail while a cancel is under way, and then the cancel is the reason recorded.
  lastReadEnd_ = cancelled() ? read_end::cancelled : read_end::closed;
  if (log_->is_enabled(logger::debug)) log_->debug("wait_for_read error: ", errorText(errno));
  return false;
}

std::int64_t tcp_socket::read(char* buffer, std::size_t size) {
  // A receive of zero bytes would return 0, which the loop below takes for a closed peer.
  if (size == 0) return 0;
  if (handle_ < 0) return endOfInput(read_end::closed);
  for (;;) {
    if (!waitForRead(readTimeout_)) return -1;
    const ssize_t received = platform::receive(handle_, buffer, size);
    if (received > 0) return received;
    if (received == 0) return endOfInput(read_end::closed);  // the peer closed the connection
    // Readiness can be gone by the time of the receive; the new wait starts again with the full
    // read time-out.
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    const int error = errno;
    cancel();
    throw network_error(errorText(error));
  }
}

std::int64_t tcp_socket::write(const char* data, std::size_t length) {
  if (handle_ < 0) return -1;
  std::size_t sent = 0;
  while (sent < length) {
    // Sending has no time limit: a peer that stops reading holds this loop until there is room,
    // the wait fails or cancel() is called.
    if (wait(platform::WaitFor::writing, noTimeout) != platform::WaitResult::ready) return -1;
    const ssize_t count = platform::sendNoSignal(handle_, data + sent, length - sent);
    if (count > 0) {
      // A send may take only part: of 10000 bytes, 6000 go out, and the next round offers 4000
      // from data + 6000. The method returns length once all are sent; a -1 does not tell how many
      // were.
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (count == 0) return -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    // No cancel here: a server that answers and ends the connection before it has taken the whole
    // request leaves its answer to be read (the request layer reads it, then drops the connection).
    throw network_error(errorText(errno));
  }
  return static_cast<std::int64_t>(length);
}

void tcp_socket::cancel() { cancelHandle_.signal(); }

void tcp_socket::close() {
  if (handle_ == -1) return;
  ::shutdown(handle_, SHUT_RDWR);
  ::close(handle_);
  // Makes a second close, such as the destructor's, do nothing; the system may have given the old
  // number to another descriptor by then.
  handle_ = -1;
}

std::shared_ptr<socket_device> tcp_socket::upgrade(const std::string& host) {
  auto tls = std::make_shared<ssl_tcp_socket>(handle_, endPoint_, host);
  // The TLS socket owns the handle now; if it were kept here, this object's destructor would shut
  // down the connection in use.
  handle_ = -1;
  // The new socket starts with the default time-outs, so the values set on this one are carried
  // over.
  tls->setReadTimeout(readTimeout_);
  tls->setConnectTimeout(connectTimeout_);
  // A cancel that reached the plain socket holds for the connection it handed over.
  if (cancelled()) tls->cancel();
  return tls;
}

}  // namespace net
}  // namespace rest
