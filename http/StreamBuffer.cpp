/*
 * Moves bytes between the standard stream functions and a socket device through two arrays of
 * equal size. Output gathers in the put area until overflow, sync or a large xsputn calls flush;
 * input is refilled by underflow, which xsgetn also uses for small remainders. Nothing here locks,
 * so setDevice must not run while another thread reads or writes through the buffer.
 */
#include "http/StreamBuffer.h"

#include <algorithm>
#include <cstring>

#include "http/NetworkErrors.h"

namespace rest {
namespace net {

constexpr std::size_t stream_buffer::defaultBufferSize;

stream_buffer::stream_buffer(std::size_t bufferSize) : stream_buffer(nullptr, bufferSize) {}

// A size below 2 is raised to 2, which leaves a put area of one byte plus the spare byte for
// overflow. bufferSize_ must stay declared before the two vectors, because it sizes them.
stream_buffer::stream_buffer(std::shared_ptr<socket_device> device, std::size_t bufferSize)
    : device_(std::move(device)), bufferSize_(std::max<std::size_t>(bufferSize, 2)), output_(bufferSize_),
      input_(bufferSize_) {
  resetAreas();
}

stream_buffer::~stream_buffer() {
  // Bytes still in the put area are dropped, so whoever needs them sent must flush first.
  if (device_) device_->cancel();
}

void stream_buffer::setDevice(std::shared_ptr<socket_device> device) {
  device_ = std::move(device);
  inputEnded_ = false;
  resetAreas();
}

void stream_buffer::resetAreas() {
  setp(output_.data(), output_.data() + bufferSize_ - 1);
  // An empty get area makes the first read go through underflow.
  setg(input_.data(), input_.data(), input_.data());
}

namespace {
const char* const sendFailedText = "the connection ended while sending";
}

std::int64_t stream_buffer::flush() {
  const std::ptrdiff_t pending = pptr() - pbase();
  if (pending <= 0) return 0;
  // A throw skips the setp below, so the put area keeps all its bytes; another flush would send
  // them from the start again, even those the device had already taken.
  if (!device_ || device_->write(pbase(), static_cast<std::size_t>(pending)) < 0) throw network_error(sendFailedText);
  setp(output_.data(), output_.data() + bufferSize_ - 1);
  return pending;
}

stream_buffer::int_type stream_buffer::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    // The put area ends one byte short of the buffer, so this byte always fits.
    *pptr() = traits_type::to_char_type(c);
    // Counted before flush so that the byte goes out with the rest: a full area of 4095 bytes is
    // sent as 4096.
    pbump(1);
  }
  flush();
  // For an eof argument, which only asks for a flush, this returns some other value, since eof
  // would mean failure.
  return traits_type::not_eof(c);
}

int stream_buffer::sync() {
  flush();
  return 0;
}

stream_buffer::int_type stream_buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!device_ || inputEnded_) return traits_type::eof();
  const std::int64_t count = device_->read(input_.data(), bufferSize_);
  if (count <= 0) {
    inputEnded_ = true;
    return traits_type::eof();
  }
  setg(input_.data(), input_.data(), input_.data() + count);
  // to_int_type keeps a byte of 0xFF distinct from eof.
  return traits_type::to_int_type(*gptr());
}

// Makes at most one device read per call, so it may return less than count while more input is
// still to come. With 100 bytes buffered, count 1000 and a device read that yields 300, the result
// is 400.
std::streamsize stream_buffer::xsgetn(char* buffer, std::streamsize count) {
  if (count <= 0) return 0;
  const std::streamsize buffered = std::min<std::streamsize>(egptr() - gptr(), count);
  std::memcpy(buffer, gptr(), static_cast<std::size_t>(buffered));
  gbump(static_cast<int>(buffered));
  if (buffered == count || !device_ || inputEnded_) return buffered;

  // One device read for the rest: straight into the caller's memory when it is at least a buffer's worth,
  // else through the input buffer so that what the caller does not take stays buffered.
  const std::streamsize rest = count - buffered;
  if (static_cast<std::size_t>(rest) >= bufferSize_) {
    const std::int64_t read = device_->read(buffer + buffered, static_cast<std::size_t>(rest));
    if (read > 0) return buffered + read;
    inputEnded_ = true;
    return buffered;
  }
  // The get area is drained at this point, as buffered was less than count, so underflow really
  // asks the device.
  if (traits_type::eq_int_type(underflow(), traits_type::eof())) return buffered;
  const std::streamsize more = std::min<std::streamsize>(egptr() - gptr(), rest);
  std::memcpy(buffer + buffered, gptr(), static_cast<std::size_t>(more));
  gbump(static_cast<int>(more));
  return buffered + more;
}

std::streamsize stream_buffer::xsputn(const char* data, std::streamsize count) {
  if (count <= 0) return 0;
  // Small pieces collect in the put area, so a request goes out in few sends.
  if (count <= epptr() - pptr()) {
    std::memcpy(pptr(), data, static_cast<std::size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  // Earlier bytes must leave first to keep the order. With 4000 pending, a piece of 200 exceeds
  // the 95 free: the 4000 are sent and the 200 buffered, whereas a piece of 4095 or more goes
  // straight to the device.
  flush();
  if (count < epptr() - pptr()) {
    std::memcpy(pptr(), data, static_cast<std::size_t>(count));
    pbump(static_cast<int>(count));
    return count;
  }
  if (!device_ || device_->write(data, static_cast<std::size_t>(count)) < 0) throw network_error(sendFailedText);
  return count;
}

}  // namespace net
}  // namespace rest
