#pragma once
// A connected byte device under the HTTP client's stream: plain TCP or TLS.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/EndPoint.h"

namespace rest {
namespace net {

// Why the last read of a device returned -1: the peer ended the connection (or it was never open),
// the read wait ran out of time, or a cancel ended it. Only the first is a clean end of a body that
// runs to the end of the connection.
enum class read_end { closed, timedOut, cancelled };

class socket_device {
 public:
  virtual ~socket_device() = default;
  virtual void connect(std::shared_ptr<end_point_t> endPoint) = 0;
  // The number of bytes written (all of them) or -1.
  virtual std::int64_t write(const char* data, std::size_t length) = 0;
  // The number of bytes read (at least 1), 0 for size 0, or -1 (time-out, cancel, peer closed).
  virtual std::int64_t read(char* buffer, std::size_t size) = 0;
  // Wakes a blocked wait at once and makes every later read and write fail; callable from any thread.
  virtual void cancel() = 0;
  virtual void close() = 0;
  virtual std::shared_ptr<end_point_t> endPoint() = 0;
  // Hands this connection to a TLS device for host.
  virtual std::shared_ptr<socket_device> upgrade(const std::string& host) = 0;
  // 0 when the connection may carry another request, -1 when it must be dropped after a response.
  virtual int reuseStatus() = 0;
  // The longest wait for readable data, in whole seconds.
  virtual void setTimeout(int seconds) = 0;
  virtual void handshake() = 0;

  // Finer-grained time-outs: the read wait and the connect.
  virtual void setReadTimeout(std::chrono::milliseconds timeout) = 0;
  virtual void setConnectTimeout(std::chrono::milliseconds timeout) = 0;

  // How the last read that returned -1 ended; closed for a device that does not tell.
  virtual read_end lastReadEnd() const { return read_end::closed; }
};

}  // namespace net
}  // namespace rest
