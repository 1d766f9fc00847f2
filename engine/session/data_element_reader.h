#pragma once
// Framing of received data elements: the binary phase of the data channel's incoming handler, with
// the channel read behind a function so that tests and the fuzz target drive it from any byte source.
//
// One call of element_reader_step performs one read (two when the read completes a header of a
// non-empty element: the payload is read at once within the same call). A read may bring any part of
// an element, down to a single byte; the reader keeps the element being received between calls and
// puts header and payload back together. It takes its input buffer from the pool (kind 0, no force)
// when it starts an element; when none is free it returns ELEMENT_READ_NO_BUFFER with the starved flag
// set and reads nothing, so the bytes stay in the channel until a buffer is released (back-pressure).
//
// Lengths: a header with a length above DATA_ELEMENT_MAX_LENGTH (65532) gives ELEMENT_READ_BAD_LENGTH;
// every accepted length fits the element's payload area together with the NUL that a complete
// element's payload gets behind its last byte (text payloads are read as C strings). On BAD_LENGTH and
// on a read error the element being received stays with the reader (element_reader_reset releases it).
//
// A complete element is handed to the caller (ownership passes; it goes back with elembuf_release),
// with length set and position at the payload. Log lines ("Received %d more bytes ...", the header and
// complete-element lines with their payload line) go to the log function of the callbacks given.
// Not thread-safe: the caller serialises calls (the session's data lock).

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"
#include "engine/session/data_element.h"

// Reads up to size bytes; returns the count (0 is end of file) or a negative value with *error set to
// the engine error number (10035 "would block" included).
using element_read_function = int32_t (*)(void* user, void* buffer, int32_t size, int32_t* error);

enum : int32_t {
  ELEMENT_READ_PARTIAL = 0,     // bytes read, the element is not complete yet
  ELEMENT_READ_COMPLETE = 1,    // *complete holds a whole element
  ELEMENT_READ_NO_BUFFER = 2,   // no free input buffer: stop reading until one is released
  ELEMENT_READ_WOULD_BLOCK = 3, // the read had nothing for now
  ELEMENT_READ_ERROR = 4,       // the read failed (*error), or end of file (*error 0)
  ELEMENT_READ_BAD_LENGTH = 5,  // a header with a length above 65532 (*error holds the length)
};

struct element_reader {
  elembuf_pool* pool;               // borrowed
  const tecl_callbacks* callbacks;  // borrowed; may be null
  data_element* current;            // the element being received, or null
  int32_t sequence;                 // receive counter (logs only)
  uint8_t starved;                  // the last step found no free input buffer
};

void element_reader_init(element_reader* reader, elembuf_pool* pool, const tecl_callbacks* callbacks);
// Gives the element being received (if any) back to the pool.
void element_reader_reset(element_reader* reader);
int32_t element_reader_step(element_reader* reader, element_read_function read, void* user,
                            data_element** complete, int32_t* error);

// Writes the payload line of a text element ("\tBytes=%s\n" and the others) to the log; other types
// write nothing. The payload must be NUL-terminated at its length.
void data_element_log_payload(const tecl_callbacks* callbacks, const data_element* element);
// Writes "<verb> '<type name>' (<type>) data element for stream <s>, seq=<n>, length <len>\n" and the
// payload line.
void data_element_log(const tecl_callbacks* callbacks, const char* verb, const data_element* element);
