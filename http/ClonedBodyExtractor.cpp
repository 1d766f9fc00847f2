/*
 * Serves a body held in a seekable stream that can be read more than once. The length is measured
 * once on construction, and rewind puts stream and progress back to the start. writeTo and
 * appendTo deliver the whole body, wherever an earlier read stopped.
 */
#include "http/ClonedBodyExtractor.h"

#include "http/MemoryBodyStream.h"

namespace rest {

namespace {

std::int64_t streamLength(std::istream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg returns -1 on failure, which counts as an empty body.
  return end > 0 ? static_cast<std::int64_t>(end) : 0;
}

}  // namespace

cloned_body_extractor::cloned_body_extractor(std::shared_ptr<std::istream> memory)
    : body_extractor(memory, memory ? streamLength(*memory) : 0) {}

void cloned_body_extractor::rewind() {
  consumed_ = 0;
  if (!input_) return;
  // Must come before seekg, which does nothing on a stream still marked as failed.
  input_->clear();
  input_->seekg(0, std::ios::beg);
}

std::size_t cloned_body_extractor::read(char* buffer, std::size_t size) {
  const std::size_t n = body_extractor::read(buffer, size);
  // The 0 that ends one pass also prepares the next, so the following call starts over.
  if (n == 0) rewind();
  return n;
}

void cloned_body_extractor::writeTo(std::ostream& out) {
  rewind();
  body_extractor::writeTo(out);
  rewind();
}

void cloned_body_extractor::appendTo(std::string& out) {
  if (const auto* memory = dynamic_cast<const memory_body_stream*>(input_.get())) {
    out += memory->content();
    rewind();
    return;
  }
  rewind();
  body_extractor::appendTo(out);
  rewind();
}

}  // namespace rest
