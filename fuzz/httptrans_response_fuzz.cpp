// The HTTP tunnel's response parser, as a server or a proxy could feed it: the header parser takes the
// bytes in pieces whose size the first byte chooses, and the body that follows a complete header is
// scanned as tunnel segments, as the session does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/transports/httptrans_response.h"
#include "engine/transports/httptrans_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t piece = 1 + data[0];
  const auto* bytes = reinterpret_cast<const char*>(data + 1);
  const int32_t length = static_cast<int32_t>(size - 1);

  static httptrans_header_parser parser;
  httptrans_header_reset(&parser);
  int32_t at = 0;
  int32_t result = HTTPTRANS_HEADER_MORE;
  while (at < length && result == HTTPTRANS_HEADER_MORE) {
    const int32_t take = length - at < piece ? length - at : piece;
    int32_t consumed = -1;
    result = httptrans_header_feed(&parser, bytes + at, take, &consumed);
    if (consumed < 0 || consumed > take) abort();
    if (result == HTTPTRANS_HEADER_MORE && consumed != take) abort();
    if (parser.line_length < 0 || parser.line_length >= HTTPTRANS_RESPONSE_HEADER_SIZE) abort();
    at += consumed;
  }
  if (result == HTTPTRANS_HEADER_FAILED && parser.error == 0) abort();
  if (result != HTTPTRANS_HEADER_DONE) return 0;
  if (parser.content_length < 1 || parser.content_length > HTTPTRANS_REQUEST_SIZE || !parser.status_ok) abort();

  // The body: what follows, at most the announced length.
  const int32_t body = length - at < parser.content_length ? length - at : parser.content_length;
  const auto* content = data + 1 + at;
  int32_t parsed = 0;
  httptrans_segment segment{};
  while (httptrans_scan_segment(content + parsed, body - parsed, &segment)) {
    if (segment.length < 0 || segment.payload != content + parsed + HTTPTRANS_SEGMENT_HEAD ||
        parsed + HTTPTRANS_SEGMENT_HEAD + segment.length > body)
      abort();
    if (segment.type == HTTPTRANS_SEGMENT_BURST && httptrans_burst_count(segment) > 0xFFFF) abort();
    if (segment.type == HTTPTRANS_SEGMENT_STATS && httptrans_stats_value(segment) < 0) abort();
    parsed += HTTPTRANS_SEGMENT_HEAD + segment.length;
  }
  return 0;
}
