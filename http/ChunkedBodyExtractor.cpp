/*
 * Reads a chunked body by treating each chunk as a body of known length for the base class. The
 * three readers loop over haveChunkData, which parses the next size line once the current chunk is
 * used up and sets contentLength_ and consumed_ for it. The base class then reads the data, and
 * its limit covers all chunks together because taken_ is never reset here.
 */
#include "http/ChunkedBodyExtractor.h"

#include <stdexcept>
#include <string>

#include "http/HttpHeaders.h"
#include "http/LineReader.h"
#include "http/NetworkErrors.h"
#include "platform/RuntimeErrors.h"

namespace rest {

// A length of 0 leaves nothing remaining, so the first call begins with a size line.
chunked_body_extractor::chunked_body_extractor(std::shared_ptr<std::istream> input)
    : body_extractor(std::move(input), 0) {}

// Used for a cut inside a chunk as well, since the base readers call it virtually. No byte counts
// are given, as the total length is unknown.
std::string chunked_body_extractor::cutShortText() const {
  return "chunked response body cut short before its last chunk: " + endText();
}

std::int64_t chunked_body_extractor::readChunkSize() {
  std::string line;
  // The line break after the previous chunk's data shows up as an empty line and is skipped here.
  do {
    readLine(*input_, line);
  } while (line.empty() && input_->good());
  if (line.empty()) throw net::network_error(cutShortText());  // the stream ended before the next size line
  return platform::stoi(line, nullptr, 16);
}

void chunked_body_extractor::skipTrailer() {
  std::string line;
  std::size_t size = 0;
  while (input_->good()) {
    readLine(*input_, line);
    if (line.empty()) return;
    // The 2 stands for the line break that readLine leaves out.
    size += line.size() + 2;
    if (size > http_headers::maxBlockSize) throw std::runtime_error(http_headers::blockTooLongText);
  }
}

bool chunked_body_extractor::haveChunkData() {
  if (remaining() > 0) return true;
  if (finished_) return false;
  if (!input_ || !input_->good()) {
    finished_ = true;
    throw net::network_error(cutShortText());
  }
  // Stays finished when the size line throws, so a later call does not parse body bytes as a size.
  finished_ = true;
  const std::int64_t size = readChunkSize();
  if (size <= 0) {
    skipTrailer();
    return false;
  }
  finished_ = false;
  contentLength_ = size;
  consumed_ = 0;
  return true;
}

std::size_t chunked_body_extractor::read(char* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size && haveChunkData()) total += body_extractor::read(buffer + total, size - total);
  return total;
}

void chunked_body_extractor::appendTo(std::string& out) {
  while (haveChunkData()) body_extractor::appendTo(out);
}

void chunked_body_extractor::writeTo(std::ostream& out) {
  while (haveChunkData()) body_extractor::writeTo(out);
}

}  // namespace rest
