#pragma once
// Reads a body sent with "transfer-encoding: chunked".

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

 private:
  // Moves to the next chunk when the current one is used up; false once the size-0 chunk (or the end
  // of the stream) is reached.
  bool haveChunkData();
  // Skips empty lines and converts the next line as a hexadecimal size (chunk extensions ignored).
  std::int64_t readChunkSize();

  bool finished_ = false;
};

}  // namespace rest
