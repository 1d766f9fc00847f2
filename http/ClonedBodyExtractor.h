#pragma once
// Reads a body held in memory, again and again.

#include "http/BodyExtractor.h"

namespace rest {

class cloned_body_extractor : public body_extractor {
 public:
  // The body is the whole of `memory`, from its first byte to its end.
  explicit cloned_body_extractor(std::shared_ptr<std::istream> memory);

  // Continues where the previous call stopped, as on a live stream; the call after the last byte
  // returns 0 and rewinds, so a read loop ends and the next read starts at the first byte again.
  std::size_t read(char* buffer, std::size_t size) override;
  // Always copies the whole body.
  void writeTo(std::ostream& out) override;
  // Always appends the whole body: in one copy from a memory_body_stream, else as writeTo copies it.
  void appendTo(std::string& out) override;

 private:
  void rewind();
};

}  // namespace rest
