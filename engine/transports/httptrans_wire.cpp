// Tunnel segments, request header templates and the exchange rhythm of the HTTP tunnel.
#include "engine/transports/httptrans_wire.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Session states as httptrans_internal.h numbers them.
enum : int32_t {
  // httptrans_poll_tick compares these numbers by range, so the values without a name matter too:
  // 2 is handled like PREPARED, and 5 like WAITING and READING_BODY.
  IDLE = 0,
  PREPARED = 1,
  SENDING_BODY = 3,
  WAITING = 4,
  READING_BODY = 6,
  TERMINATING = 7,
};

// Used as a format string that takes one 64-bit argument; it directly follows either the method
// and its space or the proxy's absolute prefix.
const char kPath[] = "/tessarin/tunnel/v2/http?unique=%" PRId64 " HTTP/1.1\n";
const char kCommon[] =
    "HTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\n"
    "Proxy-Connection: Keep-Alive\n";
const char kAgent[] = "User-Agent: Tessarin HTTP Tunnel Client\n";
// Ends with the empty line that closes the header, so both templates must append it last.
const char kAccept[] =
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\n"
    "Connection: keep-alive\n"
    "\n";

// Appends formatted text at *length; false once the text no longer fits below size.
bool append(char* out, size_t size, size_t* length, const char* format, ...) __attribute__((format(printf, 4, 5)));
bool append(char* out, size_t size, size_t* length, const char* format, ...) {
  if (*length >= size) return false;
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(out + *length, size - *length, format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the text needed, so a result equal to the room left means
  // truncation: with 4 bytes left, "abc" fits with its terminator and "abcd" fails. Setting
  // *length to size makes every later append on this buffer fail too.
  if (written < 0 || static_cast<size_t>(written) >= size - *length) {
    *length = size;
    return false;
  }
  *length += static_cast<size_t>(written);
  return true;
}

bool request_line(char* out, size_t size, size_t* length, const char* method, const httptrans_target& target,
                  int64_t unique) {
  if (!append(out, size, length, "%s ", method)) return false;
  if (target.proxied && !append(out, size, length, "http://%s:%d", target.server, target.port)) return false;
  return append(out, size, length, kPath, unique) && append(out, size, length, "%s", kCommon);
}

}  // namespace

int32_t httptrans_put_segment(uint8_t* out, int32_t type, uint32_t sequence, const void* payload, int32_t length) {
  out[0] = static_cast<uint8_t>(type);
  out[1] = static_cast<uint8_t>(sequence >> 24);
  out[2] = static_cast<uint8_t>(sequence >> 16);
  out[3] = static_cast<uint8_t>(sequence >> 8);
  out[4] = static_cast<uint8_t>(sequence);
  out[5] = static_cast<uint8_t>(length >> 16);
  out[6] = static_cast<uint8_t>(length >> 8);
  out[7] = static_cast<uint8_t>(length);
  // An empty segment skips the copy, so payload may be null when length is 0.
  if (length > 0) std::memcpy(out + HTTPTRANS_SEGMENT_HEAD, payload, static_cast<size_t>(length));
  return HTTPTRANS_SEGMENT_HEAD + length;
}

int32_t httptrans_scan_segment(const uint8_t* data, int32_t available, httptrans_segment* segment) {
  if (available < HTTPTRANS_SEGMENT_HEAD) return 0;
  // Three bytes give at most 16777215, which an int32_t holds; 32000 arrives as 00 7D 00.
  const int32_t length = (data[5] << 16) | (data[6] << 8) | data[7];
  // Until the whole payload is there, segment stays untouched, and the caller can scan the same
  // start again with more bytes.
  if (available - HTTPTRANS_SEGMENT_HEAD < length) return 0;
  segment->type = data[0];
  // The casts come before the shifts because a byte of 128 or more shifted left by 24 does not fit
  // a signed int.
  segment->sequence = (static_cast<uint32_t>(data[1]) << 24) | (static_cast<uint32_t>(data[2]) << 16) |
                      (static_cast<uint32_t>(data[3]) << 8) | data[4];
  segment->length = length;
  segment->payload = data + HTTPTRANS_SEGMENT_HEAD;
  return 1;
}

int32_t httptrans_burst_count(const httptrans_segment& segment) {
  if (segment.length < 2) return 0;
  return (segment.payload[0] << 8) | segment.payload[1];
}

int64_t httptrans_stats_value(const httptrans_segment& segment) {
  if (segment.length < 4) return 0;
  // Widening the top byte first keeps the result non-negative, up to 4294967295.
  return (static_cast<int64_t>(segment.payload[0]) << 24) | (segment.payload[1] << 16) | (segment.payload[2] << 8) |
         segment.payload[3];
}

int32_t httptrans_format_get(char* out, size_t size, const httptrans_target& target, int64_t unique,
                             const char* cookie) {
  size_t length = 0;
  // The || chain stops at the first part that does not fit, so out may already hold a partial
  // header when -1 is returned.
  if (!request_line(out, size, &length, "GET", target, unique) ||
      !append(out, size, &length, "Cookie: p=%s\n%sHost: %s:%d\n%s", cookie, kAgent, target.server, target.port,
              kAccept))
    return -1;
  return static_cast<int32_t>(length);
}

int32_t httptrans_format_post(char* out, size_t size, const httptrans_target& target, int64_t unique,
                              int32_t content_length) {
  size_t length = 0;
  if (!request_line(out, size, &length, "POST", target, unique) ||
      !append(out, size, &length, "%sHost: %s:%d\nContent-Length: %d\n%s", kAgent, target.server, target.port,
              content_length, kAccept))
    return -1;
  return static_cast<int32_t>(length);
}

// A request may carry up to 256 data segments, where plain subtraction would give -192; the floor
// of 1 still lets the server answer with data. For n = 10 the counts are 10 and 54.
void httptrans_burst_counts(int32_t n, int32_t* included, int32_t* capacity) {
  *included = n;
  *capacity = n >= HTTPTRANS_CAPACITY ? 1 : HTTPTRANS_CAPACITY - n;
}

int32_t httptrans_poll_tick(httptrans_timing* timing, int32_t state, int32_t* flags) {
  *flags = 0;
  if (state == IDLE) return HTTPTRANS_TICK_POLL;
  if (state == TERMINATING) return HTTPTRANS_TICK_STOP;
  // While a request is still being prepared or sent, neither countdown moves, so a long upload
  // does not use up the response's time.
  if (state < WAITING || state > READING_BODY) return HTTPTRANS_TICK_WAITING;
  // Decrements before testing: from 80, the 80th tick leaves 0 and the 81st times out.
  if (--timing->response_wait < 0) return HTTPTRANS_TICK_TIMED_OUT;
  // Fires once per arming, since a countdown at 0 stays there; armed with 2, it fires on the
  // second tick.
  if (timing->send_countdown > 0 && --timing->send_countdown == 0) {
    *flags |= HTTPTRANS_TICK_EXCESSIVE;
    ++timing->excessive;
    // Every slow response is counted, but the reduced flag is set only when the limit really
    // changes; nothing here raises it again.
    if (timing->max_burst != HTTPTRANS_REDUCED_BURST) {
      timing->max_burst = HTTPTRANS_REDUCED_BURST;
      *flags |= HTTPTRANS_TICK_BURST_REDUCED;
    }
  }
  return HTTPTRANS_TICK_WAITING;
}

int32_t httptrans_after_response(int32_t data_queued, int32_t response_carried_data, int32_t probe_pending) {
  // Queued data goes first because a data request also states a capacity, so it collects server
  // data as a poll would.
  if (data_queued) return HTTPTRANS_NEXT_DATA;
  if (response_carried_data) return HTTPTRANS_NEXT_POLL;
  // Reached only when the response brought no data; with both arguments set, the immediate poll
  // above wins.
  if (probe_pending) return HTTPTRANS_NEXT_PROBE;
  return HTTPTRANS_NEXT_TIMER;
}
