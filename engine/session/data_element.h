#pragma once
// Data elements and their buffer pools: the binary units of the data channel.
//
// Wire image (both directions, no padding): type byte, stream byte (0 or 1), payload length as a
// 16-bit big-endian number (at most DATA_ELEMENT_MAX_LENGTH is accepted), then the payload. A
// data_element holds header and payload contiguously so that the channel writes or reads it as one run
// of bytes.
//
// Pools: one per data channel. elembuf_alloc takes a buffer of a kind (0 input, 1 output) from its free
// list or makes one while the kind's count is below its maximum (or when forced: the count then passes
// the maximum and the overflow count grows). elembuf_release puts a buffer back at the front of its
// free list, after signalling and clearing the buffer-available events of an output buffer (a chain of
// them in one step: elembuf_release_chain); a buffer
// numbered above its kind's maximum is freed instead. Every pool operation runs under the pool's engine
// lock, so the callers must be engine threads or registered. Log lines go to the log function of the
// callbacks given at creation (borrowed for the pool's life).

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"

enum : int32_t {
  ELEMENT_ACTIVATE_MANIFEST = 1,
  ELEMENT_DATA = 2,
  ELEMENT_DATA_TERMINATOR = 3,
  ELEMENT_ABORT = 4,
  ELEMENT_PURGE = 5,
  ELEMENT_SET_LOCATION = 6,
  ELEMENT_ACTIVATE_STREAM = 15,
  ELEMENT_FILE_COMPLETE = 16,
  ELEMENT_FILE_DONE = 17,
  ELEMENT_FILE_SEND = 18,
  ELEMENT_FILE_SKIP = 19,
  ELEMENT_FILE_SKIP_ERROR = 20,
  ELEMENT_ABORT_ACK = 25,
  ELEMENT_ABANDON_FILE = 28,
  ELEMENT_KEEP_ALIVE = 31,
  ELEMENT_MANIFEST_INFO = 32,
  ELEMENT_MANIFEST_RESPONSE = 33,
  ELEMENT_MANIFEST_TERMINATOR = 34,
};

enum : int32_t {
  ELEMBUF_INPUT = 0,
  ELEMBUF_OUTPUT = 1,
};

constexpr int32_t DATA_ELEMENT_HEADER_SIZE = 4;
constexpr int32_t DATA_ELEMENT_MAX_LENGTH = 65532;  // largest payload length accepted on receipt
// Room for the largest accepted payload and the NUL that received text payloads get behind it.
constexpr int32_t DATA_ELEMENT_PAYLOAD_ROOM = DATA_ELEMENT_MAX_LENGTH + 1;

struct data_element {
  data_element* queue_next;  // free list, received-element queue or a channel's outgoing queue
  data_element* pool_next;   // the pool's list of every buffer
  int32_t kind;              // ELEMBUF_INPUT or ELEMBUF_OUTPUT
  int32_t number;            // 1, 2, ... within its kind
  int32_t length;            // payload length (sent as the 16-bit header field)
  int32_t remaining;         // bytes still to read or write
  uint8_t* position;         // next byte to read or write
  int64_t send_time;         // monotonic microseconds chosen by the channel's pacing; 0 when queued
  int32_t sequence;          // per direction, for logs
  int32_t flags;             // bit 0: header complete (receiving side)
  int32_t available_events[2];  // buffer-available events of streams 0 and 1; -1 none
  uint8_t wire[DATA_ELEMENT_HEADER_SIZE + DATA_ELEMENT_PAYLOAD_ROOM];  // type, stream, length, payload
};

// Elements in order, linked by queue_next, gathered to join a queue in one step (one lock, one wake-up).
struct data_element_chain {
  data_element* head = nullptr;
  data_element* tail = nullptr;
  int32_t count = 0;

  void add(data_element* element) {
    element->queue_next = nullptr;
    if (tail != nullptr)
      tail->queue_next = element;
    else
      head = element;
    tail = element;
    ++count;
  }
};

// The name of an element type; "unknowm" (as peers and logs know it) for any other number.
const char* element_type_name(int32_t type);

struct elembuf_pool;

elembuf_pool* elembuf_pool_create(int32_t input_maximum, int32_t output_maximum, const tecl_callbacks* callbacks);
// Frees every buffer ever made and not freed, then the pool. Null is ignored.
void elembuf_pool_free(elembuf_pool* pool);
// A buffer of the kind with both events set to -1, or null (maximum reached without force, no memory,
// a kind other than 0 and 1).
data_element* elembuf_alloc(elembuf_pool* pool, int32_t kind, int32_t force);
void elembuf_release(elembuf_pool* pool, data_element* element);
// Releases every element of a chain (linked by queue_next) in one hold of the pool's lock, as
// elembuf_release does one by one (the same lines, in the same order), except that each distinct
// buffer-available event is signalled once, after the last buffer is back and the pool's lock is left
// (elembuf_release signals after leaving it too).
void elembuf_release_chain(elembuf_pool* pool, data_element* head);
