/*
 * Passes on body bytes until the input gives none, then checks how the stream ended, so that a
 * truncated body raises an error instead of looking complete.
 */
#include "http/EndOfStreamExtractor.h"

#include "http/NetworkErrors.h"
#include "http/TcpIostream.h"

namespace rest {

end_of_stream_extractor::end_of_stream_extractor(std::shared_ptr<std::istream> input)
    : body_extractor(std::move(input), 0) {}

std::size_t end_of_stream_extractor::read(char* buffer, std::size_t size) {
  const std::size_t n = readInput(buffer, size);
  // A call with size 0 also gets 0 bytes without having reached the end, so it skips the check.
  if (n == 0 && size > 0) requireCleanEnd();
  return n;
}

void end_of_stream_extractor::writeTo(std::ostream& out) {
  while (copyInput(out, static_cast<std::int64_t>(bufferSize)) > 0) {
  }
  out.flush();
  requireCleanEnd();
}

void end_of_stream_extractor::appendTo(std::string& out) {
  while (appendInput(out, std::int64_t(1) << 20) > 0) {
  }
  requireCleanEnd();
}

void end_of_stream_extractor::requireCleanEnd() const {
  if (!input_) return;
  const auto end = net::inputEndOf(*input_);
  // An empty end passes: the input is then no connection.
  if (end && *end != net::read_end::closed) throw net::network_error("response body cut short: " + endText());
}

}  // namespace rest
