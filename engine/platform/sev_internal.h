#pragma once
// The records of an event context, shared by the files of the dispatcher (sev_*.cpp) and the socket
// service. Everything here is used under the context's lock (sev_lock), except where a field says
// otherwise.

#include <poll.h>

#include <cstdarg>
#include <cstdint>
#include <vector>

#include "engine/platform/sev_context.h"

struct sev_registration {
  sev_registration* next;
  int32_t socket;
  sev_socket_callback callback;
  void* user;
  int32_t kind;
  int32_t queued;                // in the ready queue
  sev_registration* ready_next;  // link of the ready queue
  const void* enum_marker;       // the sev_enum_sockets walk that still has to call it
};

struct sev_timer {
  sev_timer* next;
  int64_t expiry;  // microseconds on the context's monotonic clock
  int64_t repeat;  // microseconds; 0 for a single shot
  uint8_t cancelled;
  sev_timer_callback callback;
  void* user;
};

struct sev_notify_event {
  sev_notify_event* next;
  int32_t code;
  int64_t value;
  int32_t sequence;
};

struct sev_notify {
  sev_notify* next;
  sev_notify_callback callback;
  void* user;
  int32_t write_socket;  // the pair's connecting end
  int32_t read_socket;   // the pair's accepted end, registered for reading
  sev_registration* read_registration;
  int32_t sequence;
  sev_notify_event* head;
  sev_notify_event* tail;
};

// A thread waiting until the loop has left its wait and dropped a deregistered socket from its results.
struct sev_waiter {
  sev_waiter* next;
  int32_t slot;  // the waiting thread; -1 once served
  int32_t socket;
  int32_t kind;
};

struct sev_context {
  sev_timer* pending = nullptr;  // by expiry; equal expiries in registration order
  sev_timer* expired_head = nullptr;
  sev_timer* expired_tail = nullptr;
  sev_timer* running_timer = nullptr;
  sev_registration* lists[3] = {};  // read, write, exception
  sev_notify* notifies = nullptr;
  sev_registration* ready_head = nullptr;
  sev_registration* ready_tail = nullptr;
  int32_t callback_active = 0;  // callbacks running now (enumerations may run beside the loop's)
  int32_t abort = 0;
  int32_t running = 0;  // inside sev_run
  sev_notify* wakeup = nullptr;
  int32_t lock = -1;
  int32_t owner = 0;
  int32_t in_select = 0;
  sev_waiter* waiters = nullptr;

  sev_notify_event* free_events = nullptr;
  sev_registration* free_registrations = nullptr;
  sev_timer* free_timers = nullptr;
  sev_notify* free_notifies = nullptr;

  uint32_t trace_level = 0;
  void* log_user = nullptr;
  sev_log_callback log = nullptr;
  int64_t created_us = 0;

  sev_time_source time{};

  // The wait's descriptor set, sorted by descriptor, and what each entry reported (bit 1 << kind);
  // kept between passes so that the loop does not allocate once they have grown.
  std::vector<pollfd> poll_set;
  std::vector<uint8_t> poll_ready;
};

namespace sev_detail {

// Takes the context's lock (nothing without one); false when the lock refuses the caller.
bool lock(sev_context* context);
void unlock(sev_context* context);

// A trace line at level (passed when the context's level reaches it).
void trace(sev_context* context, uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Wakes the loop when the context has a lock and the caller is not its owner.
void wake(sev_context* context);

int64_t monotonic_now(sev_context* context);

const char* kind_name(int32_t kind);

// Records from the free lists (allocated when a list is empty; null when that fails) and back.
sev_registration* take_registration(sev_context* context);
void release_registration(sev_context* context, sev_registration* registration);
sev_timer* take_timer(sev_context* context);
void release_timer(sev_context* context, sev_timer* timer);

// Inserts a timer into the pending list after every timer of equal or earlier expiry.
void insert_pending(sev_context* context, sev_timer* timer);

// True when a timer is due: one waits in the expired queue or the first live pending one has expired.
bool timer_due(sev_context* context);

// Unlinks a registration from its kind's list and the ready queue; false when it is in no list.
bool unlink_registration(sev_context* context, sev_registration* registration);

// Removes a notify registration: its read registration, both sockets and its queued events.
void remove_notify(sev_context* context, sev_notify* notify);

// The read callback of every notify registration.
void notify_read_callback(void* user, int32_t socket, sev_registration* registration, sev_context* context);

// Appends a registration that is not queued to the ready queue and marks it queued (lock held).
void enqueue(sev_context* context, sev_registration* registration);

// One wait for work; 1 when sev_run has work, 0 when the loop must end.
int32_t select_once(sev_context* context);

}  // namespace sev_detail
