#pragma once
// The tunnel's response header parser: reads the status line and the header of one response from the
// bytes as they arrive, however they are cut, and says where the body starts and how long it is.
//
// Accepted: the status line "HTTP/1.1 200 OK" or "HTTP/1.0 200 OK" (without regard to case), and a
// "Content-length:" line (name without regard to case, blanks after the colon and at the end skipped)
// whose decimal value lies from 1 to 8388608. Lines end with CR LF, a bare CR or a bare LF; NUL bytes
// between lines are skipped; other header lines are ignored.
//
// Outcomes, each with the error the tunnel notes (socket numbering, 0 for none):
//   - any other status line: connection refused (10061); the header is still read to its end, where
//     the response fails;
//   - a Content-length that is not a number, or lies outside 1..8388608 (zero, negative, too large):
//     message too long (10040), and the parser keeps looking for a valid one;
//   - the empty line without a valid Content-length: the response fails (communication error), with
//     connection aborted (10053) when nothing else was noted;
//   - a line longer than HTTPTRANS_RESPONSE_HEADER_SIZE - 1 bytes: message too long, the response
//     fails at once; nothing is written past the line buffer.
//
// The parser holds no pointers into the caller's bytes; a parser is used by one thread at a time.

#include <cstdint>

#include "engine/transports/httptrans_wire.h"

// Header-processing states (trace texts in httptrans_header_state_text).
enum : int32_t {
  HTTPTRANS_HEADER_STATUS = 1,  // looking for the request result
  HTTPTRANS_HEADER_LENGTH = 2,  // looking for the "Content-length" header
  HTTPTRANS_HEADER_END = 3,     // looking for the end of the headers
};

// Results of httptrans_header_feed.
enum : int32_t {
  HTTPTRANS_HEADER_MORE = 0,     // every byte taken; the header goes on
  HTTPTRANS_HEADER_DONE = 1,     // the header ended; the body starts after the consumed bytes
  HTTPTRANS_HEADER_FAILED = -1,  // the response is a communication error (error says why)
};

// Receives each event worth a trace line: kind is one of the values below, text the line concerned
// (NUL-terminated) or null.
enum : int32_t {
  HTTPTRANS_HEADER_EVENT_SUCCEEDED = 0,  // "The last HTTP tunnel request Succeeded: %s"
  HTTPTRANS_HEADER_EVENT_FAILED = 1,     // "The last HTTP tunnel request failed: %s"
  HTTPTRANS_HEADER_EVENT_BAD_LENGTH = 2, // "Invalid content length in reposnse: %s"
  HTTPTRANS_HEADER_EVENT_STATE = 3,      // the header state changed (state in the parser)
  HTTPTRANS_HEADER_EVENT_LONG_LINE = 4,  // a line overflowed the line buffer
};
struct httptrans_header_parser;
using httptrans_header_event = void (*)(void* user, const httptrans_header_parser* parser, int32_t kind,
                                        const char* text);

struct httptrans_header_parser {
  int32_t state;           // HTTPTRANS_HEADER_ values
  int32_t content_length;  // the valid length, or -1
  int32_t status_ok;       // 1 after an accepted status line
  int32_t error;           // the error noted so far (0: none)
  int32_t after_cr;        // the last line ended with CR: a following LF belongs to it
  int32_t line_length;
  char line[HTTPTRANS_RESPONSE_HEADER_SIZE];
  httptrans_header_event event;  // may be null
  void* event_user;
};

// Starts a new response (state HTTPTRANS_HEADER_STATUS, no length, no error); keeps the event sink.
void httptrans_header_reset(httptrans_header_parser* parser);

// Takes up to length bytes; *consumed says how many were taken (all, unless the header ended or
// failed earlier). When the header ends on a CR that is the last byte given, after_cr stays 1: a
// line feed that starts the next bytes still belongs to the header.
int32_t httptrans_header_feed(httptrans_header_parser* parser, const char* data, int32_t length, int32_t* consumed);

// "looking for the request result", "looking for the HTTP 'Content-length' header",
// "Looking for the end of the HTTP headers", or "unknown".
const char* httptrans_header_state_text(int32_t state);
