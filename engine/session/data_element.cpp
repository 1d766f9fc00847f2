/*
 * Keeps element buffers in a pool that counts its input and output buffers separately, with both
 * kinds under one lock. Allocation takes a released buffer of the kind first and makes a new one
 * only when that list is empty. A buffer stays linked in the pool's full list from its making
 * until it is freed, whether a caller holds it or it waits for reuse. Release collects the events
 * to signal while the lock is held, so that the waiting threads are normally woken only after it
 * is left.
 */
#include "engine/session/data_element.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "engine/platform/sys_event.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/tecl_callbacks.h"

// The arrays are indexed by kind. A kind's count covers the buffers in existence, held or free,
// while overflow counts the makings past the maximum and does not go down on release.
struct elembuf_pool {
  int32_t lock;
  int32_t maximum[2];
  int32_t count[2];
  int32_t overflow[2];
  const tecl_callbacks* callbacks;
  data_element* all;
  data_element* free_list[2];
};

namespace {

const char* const kKindName[2] = {"input", "output"};

void pool_log(const elembuf_pool* pool, const char* format, ...) __attribute__((format(printf, 2, 3)));
void pool_log(const elembuf_pool* pool, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  tecl_vlog(pool->callbacks, format, arguments);  // built only when the log takes it
  va_end(arguments);
}

// Walks the links rather than the elements, so removing the first element needs no special case.
// The free lists are not touched, so the element must not be on one.
void unlink_from_all(elembuf_pool* pool, data_element* element) {
  for (data_element** link = &pool->all; *link != nullptr; link = &(*link)->pool_next) {
    if (*link == element) {
      *link = element->pool_next;
      return;
    }
  }
}

}  // namespace

const char* element_type_name(int32_t type) {
  switch (type) {
    case ELEMENT_ACTIVATE_MANIFEST: return "activate manifest";
    case ELEMENT_DATA: return "data";
    case ELEMENT_DATA_TERMINATOR: return "data terminator";
    case ELEMENT_ABORT: return "abort";
    case ELEMENT_PURGE: return "purge";
    case ELEMENT_SET_LOCATION: return "set location";
    case ELEMENT_ACTIVATE_STREAM: return "activate_stream";
    case ELEMENT_FILE_COMPLETE: return "file complete";
    case ELEMENT_FILE_DONE: return "file done";
    case ELEMENT_FILE_SEND: return "file send";
    case ELEMENT_FILE_SKIP: return "file skip";
    case ELEMENT_FILE_SKIP_ERROR: return "file skip error";
    case ELEMENT_ABORT_ACK: return "abort acknowledgement";
    case ELEMENT_ABANDON_FILE: return "abandon file";
    case ELEMENT_KEEP_ALIVE: return "data channel keep alive";
    case ELEMENT_MANIFEST_INFO: return "transfer manifest information";
    case ELEMENT_MANIFEST_RESPONSE: return "transfer manifest response";
    case ELEMENT_MANIFEST_TERMINATOR: return "transfer manifest terminator";
    default: return "unknowm";
  }
}

elembuf_pool* elembuf_pool_create(int32_t input_maximum, int32_t output_maximum, const tecl_callbacks* callbacks) {
  // The zeroed memory gives empty lists and zero counts, so only the lock, maxima and callbacks
  // are set below.
  auto* pool = static_cast<elembuf_pool*>(calloc(1, sizeof(elembuf_pool)));
  if (pool == nullptr) return nullptr;
  pool->lock = sys_lock_create(0);
  if (pool->lock == SYS_NONE) {
    free(pool);
    return nullptr;
  }
  pool->maximum[ELEMBUF_INPUT] = input_maximum;
  pool->maximum[ELEMBUF_OUTPUT] = output_maximum;
  pool->callbacks = callbacks;
  return pool;
}

// Takes no lock and also frees buffers that callers still hold, so no other thread may be using
// the pool and no buffer may be touched afterwards.
void elembuf_pool_free(elembuf_pool* pool) {
  if (pool == nullptr) return;
  for (data_element* element = pool->all; element != nullptr;) {
    data_element* next = element->pool_next;
    free(element);
    element = next;
  }
  sys_lock_destroy(pool->lock);
  free(pool);
}

data_element* elembuf_alloc(elembuf_pool* pool, int32_t kind, int32_t force) {
  if (pool == nullptr) return nullptr;
  if (sys_lock_acquire(pool->lock, SYS_INFINITE) != SYS_WAIT_OBTAINED) return nullptr;
  data_element* element = nullptr;
  // Checked first because kind indexes every array below.
  if (kind != ELEMBUF_INPUT && kind != ELEMBUF_OUTPUT) {
    pool_log(pool, "Invalid data element buffer allocation type of %d requested\n", kind);
  } else if (pool->free_list[kind] != nullptr) {
    // A reused buffer keeps its old length, flags, position and wire bytes, so the taker must set
    // what it relies on, as element_reader_step does.
    element = pool->free_list[kind];
    pool->free_list[kind] = element->queue_next;
    pool_log(pool, "Rellocated %s data element buffer %d\n", kKindName[kind], element->number);
  } else if (pool->count[kind] < pool->maximum[kind] || force != 0) {
    // Numbers above the maximum are given only once the count has reached it. With a maximum of 2,
    // a forced third buffer gets number 3 and raises overflow to 1; its release frees it and
    // brings the count back to 2.
    const int32_t number = pool->count[kind] + 1;
    element = static_cast<data_element*>(calloc(1, sizeof(data_element)));
    if (element == nullptr) {
      pool_log(pool, "Unable to allocate %s data element buffer %d\n", kKindName[kind], number);
    } else {
      element->kind = kind;
      element->number = number;
      element->pool_next = pool->all;
      pool->all = element;
      pool->count[kind] = number;
      if (number > pool->maximum[kind]) ++pool->overflow[kind];
      pool_log(pool, "Allocated %s data element buffer %d of a maximum of %d\n", kKindName[kind], number,
               pool->maximum[kind]);
    }
  } else {
    pool_log(pool, "The maximum %s data element buffer count of %d has been reached\n", kKindName[kind],
             pool->maximum[kind]);
  }
  if (element != nullptr) {
    // New buffers need this as well as reused ones: calloc leaves the events at 0, which is not
    // the "none" value.
    element->queue_next = nullptr;
    element->available_events[0] = SYS_NONE;
    element->available_events[1] = SYS_NONE;
  }
  sys_lock_release(pool->lock);
  return element;
}

namespace {

// The buffer-available events a release is to signal, each once however many buffers named it.
struct pending_signals {
  int32_t events[8];
  int32_t count = 0;

  void add(int32_t event) {
    for (int32_t i = 0; i < count; ++i)
      if (events[i] == event) return;
    if (count < 8) {
      events[count++] = event;
    } else {
      // Runs with the pool's lock still held, unlike the signals sent by signal().
      sys_event_signal(event);  // more distinct events than a pool's two streams have: at once
    }
  }
  void signal() {
    for (int32_t i = 0; i < count; ++i) sys_event_signal(events[i]);
    count = 0;
  }
};

// Puts one buffer back (under the pool's lock), its events noted in `signals`.
void release_one(elembuf_pool* pool, data_element* element, pending_signals* signals) {
  // Any kind other than output is treated as input, which keeps the index within the arrays.
  const int32_t kind = element->kind == ELEMBUF_OUTPUT ? ELEMBUF_OUTPUT : ELEMBUF_INPUT;
  pool_log(pool, "Releasing %s data element buffer %d\n", kKindName[kind], element->number);
  if (kind == ELEMBUF_OUTPUT) {
    for (int32_t stream = 0; stream < 2; ++stream) {
      if (element->available_events[stream] == SYS_NONE) continue;
      signals->add(element->available_events[stream]);
      pool_log(pool, "Posted output data element buffer available event for stream %d\n", stream);
      // Cleared so that the next release of this buffer does not signal an event left from its
      // earlier use.
      element->available_events[stream] = SYS_NONE;
    }
  }
  // Tests the buffer's own number, not the current count, so buffers numbered up to the maximum
  // stay for reuse and only the extra ones go.
  if (element->number > pool->maximum[kind]) {
    unlink_from_all(pool, element);
    --pool->count[kind];
    free(element);
  } else {
    element->queue_next = pool->free_list[kind];
    pool->free_list[kind] = element;
  }
}

}  // namespace

// The element may be freed or handed to another thread at once, so the caller must not touch it
// afterwards.
void elembuf_release(elembuf_pool* pool, data_element* element) {
  if (pool == nullptr || element == nullptr) return;
  if (sys_lock_acquire(pool->lock, SYS_INFINITE) != SYS_WAIT_OBTAINED) return;
  pending_signals signals;
  release_one(pool, element, &signals);
  sys_lock_release(pool->lock);
  signals.signal();  // the woken stream takes the pool's lock first thing: it is free by then
}

void elembuf_release_chain(elembuf_pool* pool, data_element* head) {
  if (pool == nullptr || head == nullptr) return;
  if (sys_lock_acquire(pool->lock, SYS_INFINITE) != SYS_WAIT_OBTAINED) return;
  pending_signals signals;
  for (data_element* element = head; element != nullptr;) {
    // Read before the release, which either overwrites queue_next with the free-list link or frees
    // the element.
    data_element* next = element->queue_next;
    release_one(pool, element, &signals);
    element = next;
  }
  sys_lock_release(pool->lock);
  signals.signal();
}
