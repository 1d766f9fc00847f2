#pragma once
// Reads a body that ends where the connection's stream ends (no length, not chunked).

#include "http/BodyExtractor.h"

namespace rest {

class end_of_stream_extractor : public body_extractor {
 public:
  explicit end_of_stream_extractor(std::shared_ptr<std::istream> input);

  std::size_t read(char* buffer, std::size_t size) override;
  void writeTo(std::ostream& out) override;
};

}  // namespace rest
