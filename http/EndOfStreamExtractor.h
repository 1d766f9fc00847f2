#pragma once
// Reads a body that ends where the connection's stream ends (no length, not chunked). Only the
// server's close ends such a body: a read time-out or a cancel before it is a failure
// (rest::net::network_error "response body cut short: no data within the read time-out").

#include "http/BodyExtractor.h"

namespace rest {

class end_of_stream_extractor : public body_extractor {
 public:
  explicit end_of_stream_extractor(std::shared_ptr<std::istream> input);

  std::size_t read(char* buffer, std::size_t size) override;
  void writeTo(std::ostream& out) override;
  void appendTo(std::string& out) override;

 private:
  // Throws unless the input ended with the server's close (or is not a connection).
  void requireCleanEnd() const;
};

}  // namespace rest
