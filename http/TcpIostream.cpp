#include "http/TcpIostream.h"

#include "http/TcpSocket.h"
#include "http/Url.h"

namespace rest {
namespace net {

tcp_iostream::tcp_iostream()
    : std::iostream(nullptr), connectTimeout_(tcp_socket::defaultConnectTimeout),
      log_(logger::get_logger("tcp_iostream")) {
  rdbuf(&buffer_);
  setstate(std::ios::eofbit);
  // What the stream buffer (its device) throws leaves the stream functions, instead of being caught
  // there and kept as a bad mark that a reader would take for the end of the input.
  exceptions(std::ios::badbit);
}

tcp_iostream::~tcp_iostream() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_.device()) buffer_.device()->cancel();
  buffer_.setDevice(nullptr);
}

void tcp_iostream::connect(const url& target) {
  std::shared_ptr<tcp_socket> socket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffer_.device()) buffer_.device()->cancel();
    socket = std::make_shared<tcp_socket>();
    socket->setConnectTimeout(connectTimeout_);
    buffer_.setDevice(socket);
    clear();
  }
  // Resolve and connect outside the lock, so that cancel() can end the connect wait.
  try {
    socket->connect(resolve(target.host(), target.port()));
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    markNotConnected();
    throw;
  }
}

void tcp_iostream::markNotConnected() {
  // Only the end mark: a bad mark left by a socket error that was thrown already would make the
  // stream throw again here (badbit is in the exception mask).
  clear(std::ios::eofbit);
}

void tcp_iostream::setTimeout(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_.device()) buffer_.device()->setTimeout(seconds);
}

void tcp_iostream::setReadTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_.device()) buffer_.device()->setReadTimeout(timeout);
}

void tcp_iostream::setConnectTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectTimeout_ = timeout;
}

void tcp_iostream::upgradeToTls(const std::string& host) {
  std::shared_ptr<socket_device> tls;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!buffer_.device()) {
      if (log_->is_enabled(logger::trace)) log_->trace("cannot upgrade to ssl because socket is null");
      return;
    }
    tls = buffer_.device()->upgrade(host);
    buffer_.setDevice(tls);
  }
  // The handshake runs outside the lock, so that cancel() can end its waits.
  tls->handshake();
}

void tcp_iostream::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_.device()) buffer_.device()->cancel();
  markNotConnected();
}

void tcp_iostream::releaseAfterResponse(bool closedByPeer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_.device() && (closedByPeer || buffer_.device()->reuseStatus() == -1)) {
    buffer_.device()->cancel();
    markNotConnected();
  }
}

void tcp_iostream::setDevice(std::shared_ptr<socket_device> device) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_.setDevice(std::move(device));
  clear();
}

std::shared_ptr<socket_device> tcp_iostream::device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.device();
}

read_end tcp_iostream::inputEnd() const {
  auto current = device();
  return current ? current->lastReadEnd() : read_end::closed;
}

std::optional<read_end> inputEndOf(const std::istream& in) {
  if (const auto* connection = dynamic_cast<const tcp_iostream*>(&in)) return connection->inputEnd();
  return std::nullopt;
}

std::string inputEndText(const std::istream& in) {
  const std::optional<read_end> end = inputEndOf(in);
  if (!end) return "the input ended";
  switch (*end) {
    case read_end::timedOut: return "no data within the read time-out";
    case read_end::cancelled: return "the request was cancelled";
    case read_end::closed: break;
  }
  return "the server closed the connection";
}

}  // namespace net
}  // namespace rest
