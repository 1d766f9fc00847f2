#include "http/ChunkedBodyExtractor.h"

#include <string>

#include "http/LineReader.h"
#include "platform/RuntimeErrors.h"

namespace rest {

chunked_body_extractor::chunked_body_extractor(std::shared_ptr<std::istream> input)
    : body_extractor(std::move(input), 0) {}

std::int64_t chunked_body_extractor::readChunkSize() {
  std::string line;
  do {
    readLine(*input_, line);
  } while (line.empty() && input_->good());
  return platform::stoi(line, nullptr, 16);
}

bool chunked_body_extractor::haveChunkData() {
  if (remaining() > 0) return true;
  if (finished_ || !input_ || !input_->good()) {
    finished_ = true;
    return false;
  }
  // Stays finished when the size line throws, so a later call does not parse body bytes as a size.
  finished_ = true;
  const std::int64_t size = readChunkSize();
  if (size <= 0) return false;
  finished_ = false;
  contentLength_ = size;
  consumed_ = 0;
  return true;
}

std::size_t chunked_body_extractor::read(char* buffer, std::size_t size) {
  std::size_t total = 0;
  while (total < size && haveChunkData()) {
    const std::size_t n = body_extractor::read(buffer + total, size - total);
    if (n == 0) break;
    total += n;
  }
  return total;
}

void chunked_body_extractor::writeTo(std::ostream& out) {
  while (haveChunkData()) {
    const std::int64_t before = consumed_;
    body_extractor::writeTo(out);
    if (consumed_ == before) break;
  }
}

}  // namespace rest
