#pragma once
// Reads an HTTP response body of known length from the response's stream. A body that the stream
// ends before its length (the server closed or reset, the read timed out, the request was cancelled)
// is a failure, never a shorter body: read and writeTo throw rest::net::network_error naming the cut,
// "response body cut short: 5 of 10 bytes received, the server closed the connection", once what did
// arrive has been handed over. Socket errors of the stream pass through unchanged.
//
// A size limit (setLimit) bounds what a body may cost: a body longer than the limit throws
// rest::body_too_large, before anything is read when its declared length (or a chunk's) already goes
// beyond it, else once the bytes read pass it (by at most one read's worth). Under a limit, appendTo
// reserves the declared length at once, so the string is allocated once and never copied as it grows.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

namespace rest {

// A response body longer than the reader's limit: "response body longer than the limit of N bytes".
class body_too_large : public std::runtime_error {
 public:
  explicit body_too_large(std::uint64_t limit);
};

class body_extractor {
 public:
  static constexpr std::size_t bufferSize = 4096;

  body_extractor(std::shared_ptr<std::istream> input, std::int64_t contentLength);
  virtual ~body_extractor();
  body_extractor(const body_extractor&) = delete;
  body_extractor& operator=(const body_extractor&) = delete;

  // Places up to `size` bytes of the body in `buffer` and returns how many. Each call continues where
  // the previous one stopped; 0 once the body has been read. A call that finds the stream ended before
  // the body's end throws.
  virtual std::size_t read(char* buffer, std::size_t size);

  // Copies what remains of the body to `out`; throws after the copy when the stream ended first.
  virtual void writeTo(std::ostream& out);

  // Appends what remains of the body to `out`, as writeTo would copy it (and throws as writeTo throws,
  // after appending what arrived), reading the stream straight into the string in large pieces.
  virtual void appendTo(std::string& out);

  void setInput(std::shared_ptr<std::istream> input);
  // The most body bytes the reader hands over; 0 (the default) for no limit.
  void setLimit(std::uint64_t maxBytes) { limit_ = maxBytes; }

 protected:
  // The text of the failure for a body that the stream ended too early.
  virtual std::string cutShortText() const;
  // How the input ended, for error texts ("the server closed the connection", ...).
  std::string endText() const;

  std::int64_t remaining() const { return contentLength_ > consumed_ ? contentLength_ - consumed_ : 0; }
  // Throws body_too_large when `ahead` more bytes would take the body beyond the limit.
  void checkLimit(std::int64_t ahead) const;

  // Reads up to `count` bytes of the stream into `buffer`, in as many reads as the stream needs; returns
  // how many arrived. A connection's stream hands over what one socket read brought and marks the
  // stream as ended when that is less than asked for, so a read that brought something clears the mark
  // and the stream is read again; the input has ended when a read brings nothing.
  std::size_t readInput(char* buffer, std::size_t count);

  // Copies up to `count` bytes of the stream to `out` through the extractor's buffer; returns how many.
  std::int64_t copyInput(std::ostream& out, std::int64_t count);
  // Appends up to `count` bytes of the stream to `out`, read straight into the string; returns how many.
  // The string grows with what arrives, never ahead of it by more than one piece, so a length that the
  // server overstates costs no memory.
  std::int64_t appendInput(std::string& out, std::int64_t count);

  std::shared_ptr<std::istream> input_;
  // The body's length; the chunked kind keeps the current chunk's size here.
  std::int64_t contentLength_;
  // How much of contentLength_ the reader has taken already.
  std::int64_t consumed_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t limit_ = 0;
  // Body bytes read from the stream so far, over all chunks.
  std::uint64_t taken_ = 0;
};

}  // namespace rest
