#include "http/EndOfStreamExtractor.h"

namespace rest {

end_of_stream_extractor::end_of_stream_extractor(std::shared_ptr<std::istream> input)
    : body_extractor(std::move(input), 0) {}

std::size_t end_of_stream_extractor::read(char* buffer, std::size_t size) { return readInput(buffer, size); }

void end_of_stream_extractor::writeTo(std::ostream& out) {
  while (copyInput(out, static_cast<std::int64_t>(bufferSize)) > 0) {
  }
  out.flush();
}

}  // namespace rest
