/*
 * Delivers a body of known length from an input stream, piece by piece, to another stream or into
 * a string. The three public readers check the limit against what remains, fetch through
 * readInput, directly or by way of copyInput or appendInput, and add the result to consumed_. Two
 * counters run side by side: consumed_ measures progress within contentLength_, while taken_
 * counts what was read from the stream for the limit. The readers are virtual, and derived kinds
 * reuse them by resetting the length or the progress.
 */
#include "http/BodyExtractor.h"

#include <algorithm>
#include <string>

#include "http/NetworkErrors.h"
#include "http/TcpIostream.h"

namespace rest {

body_too_large::body_too_large(std::uint64_t limit)
    : std::runtime_error("response body longer than the limit of " + std::to_string(limit) + " bytes") {}

body_extractor::body_extractor(std::shared_ptr<std::istream> input, std::int64_t contentLength)
    : input_(std::move(input)), contentLength_(contentLength), buffer_(new char[bufferSize]) {}

body_extractor::~body_extractor() = default;

// Replaces the stream only; the progress and the bytes already counted towards the limit carry
// over.
void body_extractor::setInput(std::shared_ptr<std::istream> input) { input_ = std::move(input); }

void body_extractor::checkLimit(std::int64_t ahead) const {
  // With a limit of 100 and 60 bytes taken, 50 more bytes throw since 110 exceeds 100, while 40
  // more are still allowed.
  if (limit_ != 0 && taken_ + static_cast<std::uint64_t>(ahead) > limit_) throw body_too_large(limit_);
}

std::size_t body_extractor::readInput(char* buffer, std::size_t count) {
  if (!input_) return 0;
  std::size_t got = 0;
  while (got < count && !input_->fail() && !input_->eof()) {
    input_->read(buffer + got, static_cast<std::streamsize>(count - got));
    const std::streamsize n = input_->gcount();
    // Leaving before clear() keeps the end or failure marks on the stream, so the loops of the
    // callers stop too.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    input_->clear();
  }
  taken_ += got;
  checkLimit(0);
  return got;
}

std::int64_t body_extractor::copyInput(std::ostream& out, std::int64_t count) {
  std::int64_t copied = 0;
  while (copied < count && input_ && !input_->fail() && !input_->eof()) {
    // A body of 10000 bytes passes through the 4096-byte buffer as 4096, 4096 and 1808 bytes.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(bufferSize, count - copied));
    const std::size_t n = readInput(buffer_.get(), want);
    if (n == 0) break;
    out.write(buffer_.get(), static_cast<std::streamsize>(n));
    copied += static_cast<std::int64_t>(n);
  }
  return copied;
}

std::int64_t body_extractor::appendInput(std::string& out, std::int64_t count) {
  // Large pieces: a socket read each, into memory that is written once.
  constexpr std::int64_t piece = 1 << 20;
  std::int64_t appended = 0;
  while (appended < count && input_ && !input_->fail() && !input_->eof()) {
    const auto want = static_cast<std::size_t>(std::min(piece, count - appended));
    const std::size_t before = out.size();
    out.resize(before + want);
    const std::size_t n = readInput(&out[before], want);
    // Cuts the string back to what arrived before the loop can end, so no filler bytes stay behind
    // the body.
    out.resize(before + n);
    if (n == 0) break;
    appended += static_cast<std::int64_t>(n);
  }
  return appended;
}

std::size_t body_extractor::read(char* buffer, std::size_t size) {
  checkLimit(remaining());
  const auto left = static_cast<std::uint64_t>(remaining());
  const std::size_t want = left < size ? static_cast<std::size_t>(left) : size;
  const std::size_t n = readInput(buffer, want);
  consumed_ += static_cast<std::int64_t>(n);
  if (input_) input_->sync();
  // A short read is returned as it is and the cut is reported by the next call. Asking for 0
  // bytes, or reading after the end, makes want 0 and is no failure.
  if (n == 0 && want > 0) throw net::network_error(cutShortText());
  return n;
}

void body_extractor::writeTo(std::ostream& out) {
  checkLimit(remaining());
  consumed_ += copyInput(out, remaining());
  if (input_) input_->sync();
  out.flush();
  // Checked after the flush and after consumed_ was updated, so the bytes that arrived are
  // delivered and the error text counts them.
  if (remaining() > 0) throw net::network_error(cutShortText());
}

void body_extractor::appendTo(std::string& out) {
  checkLimit(remaining());
  // Bounded by the limit, so a length the server overstates costs address space only, not memory.
  if (limit_ != 0) out.reserve(out.size() + static_cast<std::size_t>(remaining()));
  consumed_ += appendInput(out, remaining());
  if (input_) input_->sync();
  if (remaining() > 0) throw net::network_error(cutShortText());
}

std::string body_extractor::cutShortText() const {
  return "response body cut short: " + std::to_string(consumed_) + " of " + std::to_string(contentLength_) +
         " bytes received, " + endText();
}

std::string body_extractor::endText() const { return input_ ? net::inputEndText(*input_) : "the input ended"; }

}  // namespace rest
