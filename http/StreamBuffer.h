#pragma once
// A character stream buffer over a socket device: reads fill a 4096-byte input buffer, writes collect in a
// 4095-byte put area (one byte stays free for overflow's character); large reads and writes go straight
// between the caller's memory and the device.
//
// Failures are passed on, never turned into a stream mark alone: what the device throws (a socket
// error: rest::net::network_error) leaves the buffer unchanged, and a write the device refuses (-1:
// cancelled, closed) throws rest::net::network_error "the connection ended while sending". A read
// that the device ends (-1) is the end of the input, for good: later reads do not ask the device again
// (a stalled peer costs one read time-out, not one per read), until setDevice. The device's
// lastReadEnd says why the input ended.

#include <memory>
#include <streambuf>
#include <vector>

#include "http/SocketDevice.h"

namespace rest {
namespace net {

class stream_buffer : public std::streambuf {
 public:
  static constexpr std::size_t defaultBufferSize = 4096;

  explicit stream_buffer(std::size_t bufferSize = defaultBufferSize);
  stream_buffer(std::shared_ptr<socket_device> device, std::size_t bufferSize);
  ~stream_buffer() override;
  stream_buffer(const stream_buffer&) = delete;
  stream_buffer& operator=(const stream_buffer&) = delete;

  // Replaces the device; bytes buffered for or from the old one are dropped.
  void setDevice(std::shared_ptr<socket_device> device);
  const std::shared_ptr<socket_device>& device() const { return device_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;
  int_type underflow() override;
  std::streamsize xsgetn(char* buffer, std::streamsize count) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;

 private:
  // Writes the put area to the device: the byte count, 0 when empty; throws when the device refuses.
  std::int64_t flush();
  void resetAreas();

  std::shared_ptr<socket_device> device_;
  const std::size_t bufferSize_;
  std::vector<char> output_;
  std::vector<char> input_;
  bool inputEnded_ = false;
};

}  // namespace net
}  // namespace rest
