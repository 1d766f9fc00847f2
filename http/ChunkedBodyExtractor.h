#pragma once
// Reads a body sent with "transfer-encoding: chunked": size lines, chunk data, then the size-0 chunk,
// its trailer lines and the empty line that ends the body, so that a kept connection is left at the
// start of the next answer. A body whose stream ends before the size-0 chunk is a failure
// (rest::net::network_error "chunked response body cut short before its last chunk: ..."); a stream
// that ends in the trailer has delivered the whole body and is accepted.

#include "http/BodyExtractor.h"

namespace rest {

class chunked_body_extractor : public body_extractor {
 public:
  explicit chunked_body_extractor(std::shared_ptr<std::istream> input);

  // Fills `buffer` with the data of as many chunks as fit. A chunk larger than the space left is
  // continued by the next call; its remainder is never taken for a size line. A malformed size line
  // throws std::invalid_argument "invalid stoi argument" or std::out_of_range "stoi argument out of range".
  std::size_t read(char* buffer, std::size_t size) override;
  void writeTo(std::ostream& out) override;
  void appendTo(std::string& out) override;

 protected:
  std::string cutShortText() const override;

 private:
  // Moves to the next chunk when the current one is used up; false once the size-0 chunk and its
  // trailer have been read.
  bool haveChunkData();
  // Skips empty lines and converts the next line as a hexadecimal size (chunk extensions ignored).
  std::int64_t readChunkSize();
  // Reads the trailer lines up to the empty line (bounded like a header block).
  void skipTrailer();

  bool finished_ = false;
};

}  // namespace rest
