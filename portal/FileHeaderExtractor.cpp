/*
 * Reads up to `length` bytes of a file from `offset` and returns them as Base64 text. A length
 * above the limit throws; the other failures handled here give an empty string.
 */
#include "portal/FileHeaderExtractor.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <new>
#include <stdexcept>

#include "common/Base64Codec.h"

namespace {

// Closes the descriptor at the end of its scope.
struct Descriptor {
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

}  // namespace

FileHeaderExtractor::FileHeaderExtractor() : log_(logger::get_logger("FileHeaderExtractor")) {}

std::string FileHeaderExtractor::extract(const std::string& path, std::uint64_t length, std::uint64_t offset) {
  if (length > kMaxLength)
    throw std::length_error("RAW length " + std::to_string(length) + " is above the limit of " +
                            std::to_string(kMaxLength) + " bytes");
  // An offset beyond the range of off_t would not survive the cast in the read below.
  if (length == 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return {};
  // Non-blocking: a named pipe must not hold the request's thread; reading one fails like any other.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) return {};
  std::string bytes;
  try {
    bytes.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return {};
  }
  std::size_t got = 0;
  // pread may deliver less than asked, so the loop goes on until the buffer is full, the file ends
  // or an error occurs. Asking 100 bytes at offset 20 of a 50-byte file gets 30, then 0, and the
  // result is cut to 30.
  while (got < bytes.size()) {
    const ::ssize_t n = ::pread(file.fd, &bytes[got], bytes.size() - got, static_cast<off_t>(offset + got));
    // A signal interrupted the call before it read anything, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return {};
  bytes.resize(got);
  try {
    return Base64Codec().encode(bytes);
  } catch (const std::exception& e) {
    log_->error("exception while extracting header data", e.what());
    return {};
  }
}
