/*
 * Carries notifications from posting threads to a delivery thread: the payload waits in a locked
 * list while only its type and number travel through the event loop. notify_post fills the list,
 * notify_dispatch empties it through notify_take, and used entries go round through a free list.
 * The same lock guards the events pointer and the start-up handshake, in which the creating thread
 * waits until the creator field is back at SYS_NONE.
 */
#include "engine/session/notify_context.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>

#include "engine/platform/log_store.h"
#include "engine/platform/sev_context.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"

namespace {

// Shared by all contexts in the process and atomic because it may be set on one thread while a
// notifications thread reads it.
std::atomic<notify_xml_function> xml_handler{nullptr};

void notify_log(notify_context* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes straight to the log store held in the log callback's user data, so that pointer must be a
// log_store whenever it is set. Without callbacks or without a store the line is dropped.
void notify_log(notify_context* context, const char* format, ...) {
  const tecl_callbacks* callbacks = context->callbacks;
  if (callbacks == nullptr || callbacks->log.user_data == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  log_store_vprintf(static_cast<log_store*>(callbacks->log.user_data), 0, format, arguments);
  va_end(arguments);
}

// Numbers (types 0 to 2) are not heap payloads; every other payload is one malloc'd block.
bool payload_is_heap(int32_t type) { return type >= NOTIFY_TRANSFER_STATISTICS && type <= NOTIFY_FILE_NAME_COLLISION; }

// Unlinks the queued entry with that sequence and puts it on the free list; false when none has it.
bool notify_take(notify_context* context, int32_t sequence, tecl_session** session, void** payload) {
  sys_lock_acquire(context->lock, SYS_INFINITE);
  notify_entry* previous = nullptr;
  notify_entry* entry = context->head;
  while (entry != nullptr && entry->sequence != sequence) {
    previous = entry;
    entry = entry->next;
  }
  if (entry != nullptr) {
    (previous == nullptr ? context->head : previous->next) = entry->next;
    // Taking the last entry moves the tail back to its predecessor, or to null when the list is
    // now empty; notify_post reads a null tail as an empty list.
    if (context->tail == entry) context->tail = previous;
    *session = entry->session;
    *payload = entry->payload;
    // The entry is kept for reuse. Its session and payload are copied out above, because a post on
    // another thread may overwrite the entry once the lock is released.
    entry->next = context->free_entries;
    context->free_entries = entry;
  }
  sys_lock_release(context->lock);
  return entry != nullptr;
}

void notify_dispatch(void* user, int32_t code, int64_t value, int32_t, sev_notify*, sev_context*) {
  auto* context = static_cast<notify_context*>(user);
  const int32_t type = code;
  const auto sequence = static_cast<int32_t>(value);
  // Rejects codes outside 0 to 9 before a sequence number is looked up.
  if (type < 0 || type > NOTIFY_FILE_NAME_COLLISION) return;
  notify_log(context, "The %s notification event (%d)\n", notify_type_name(type), sequence);
  tecl_session* session = nullptr;
  void* payload = nullptr;
  // notify_take has released the lock when it returns, so the handler and the client function run
  // without it and may post further notifications.
  const bool found = notify_take(context, sequence, &session, &payload);
  if (!found) notify_log(context, "The %s notification event (%d) not found\n", notify_type_name(type), sequence);
  switch (type) {
    case NOTIFY_SESSION_STATUS:
    case NOTIFY_CONTROL_CHANNEL_STATUS:
    case NOTIFY_DATA_CHANNEL_STATUS:
    case NOTIFY_TRANSFER_STATISTICS:
    case NOTIFY_PROTOCOL_CONNECTION:
      if (found) context->handler(context, session, payload, type, sequence);
      notify_client_now(context, type, payload);
      break;
    case NOTIFY_REMOTE_COMMAND:
      if (found) context->handler(context, session, payload, type, sequence);
      break;
    default:
      if (found) notify_client_now(context, type, payload);
      break;
  }
  // When no entry was found the payload is still null and this does nothing. Otherwise delivery is
  // over here, so a receiver that needs the data later must have copied it.
  if (payload_is_heap(type)) free(payload);
}

int32_t notify_thread(void* user) {
  auto* context = static_cast<notify_context*>(user);
  notify_log(context, "The notifications I/O thread (tid=%d) starts\n", static_cast<int>(sys_thread_os_id()));
  // Held during the whole set-up so that the creating thread, which checks the outcome under this
  // lock, never sees it half done.
  sys_lock_acquire(context->lock, SYS_INFINITE);
  context->events = sev_create(1, 0, nullptr, nullptr);
  if (context->events != nullptr &&
      sev_register_notify(context->events, notify_dispatch, context, &context->registration) == 1) {
    context->started = 1;
    sys_thread_wake(context->creator);
    // SYS_NONE tells the creating thread that the outcome is decided; started then says whether it
    // was a success. Both change under the lock.
    context->creator = SYS_NONE;
    // The loop must run without the lock, since notify_post and notify_take both need it while the
    // loop is active.
    sys_lock_release(context->lock);
    sev_run(context->events);
    // The event context is destroyed and its pointer cleared under the lock, so
    // notify_context_free finds either a live context to abort or null.
    sys_lock_acquire(context->lock, SYS_INFINITE);
    sev_destroy(context->events);
    context->events = nullptr;
  } else {
    if (context->events != nullptr) sev_destroy(context->events);
    context->events = nullptr;
    notify_log(context, "Unable to initialize the notifications context\n");
    // Waking the creator is needed on failure as well, or it would wait forever; started stays 0
    // and creation then returns null.
    sys_thread_wake(context->creator);
    context->creator = SYS_NONE;
  }
  notify_log(context, "The notifications thread terminates\n");
  sys_lock_release(context->lock);
  return 0;
}

void free_entries(notify_entry* entry) {
  while (entry != nullptr) {
    notify_entry* next = entry->next;
    free(entry);
    entry = next;
  }
}

}  // namespace

const char* notify_type_name(int32_t type) {
  // Indexed by type number, so the order must match the NOTIFY_ constants; a new type needs its
  // name at the same position.
  static const char* const names[] = {"session status update",
                                      "control channel status update",
                                      "data channel status update",
                                      "transfer statistics update",
                                      "remote command (client notification)",
                                      "remote command",
                                      "pre-file",
                                      "connection protocol fallback",
                                      "protocol connection",
                                      "file name collision"};
  return type >= 0 && type <= NOTIFY_FILE_NAME_COLLISION ? names[type] : "unknown";
}

void notify_set_xml_handler(notify_xml_function function) { xml_handler.store(function); }

void notify_default_handler(notify_context* context, tecl_session* session, void* payload, int32_t type, int32_t) {
  if (type != NOTIFY_REMOTE_COMMAND) return;
  // Read once into a local, so the null check and the call use the same pointer even if the hook
  // is replaced in between.
  notify_xml_function function = xml_handler.load();
  if (function != nullptr) function(session, static_cast<char*>(payload), context->callbacks);
}

void notify_client_now(notify_context* context, int32_t type, void* payload) {
  if (context == nullptr || context->client == nullptr || context->client->notify == nullptr) return;
  context->client->notify(context->client, type, payload);
}

notify_context* notify_context_create(notify_client_record* client, const tecl_callbacks* callbacks,
                                      notify_handler handler) {
  auto* context = static_cast<notify_context*>(calloc(1, sizeof(notify_context)));
  if (context == nullptr) return nullptr;
  context->client = client;
  context->callbacks = callbacks;
  context->handler = handler != nullptr ? handler : notify_default_handler;
  context->thread = SYS_NONE;
  context->creator = SYS_NONE;
  context->lock = sys_lock_create(1);
  if (context->lock == SYS_NONE) {
    free(context);
    return nullptr;
  }
  // Must be set before the thread starts: the thread wakes the id stored here, and a value of
  // SYS_NONE would make the wait below end at once.
  context->creator = sys_thread_self();
  sys_lock_release(context->lock);
  context->thread = sys_thread_create(notify_thread, context);
  if (context->thread != SYS_NONE) {
    // The thread wakes us once it has (or has failed to make) its event context; a stale wake-up
    // is caught by reading the outcome under the lock.
    for (;;) {
      sys_lock_acquire(context->lock, SYS_INFINITE);
      const bool decided = context->creator == SYS_NONE;
      sys_lock_release(context->lock);
      if (decided) break;
      sys_thread_wait_wake(SYS_INFINITE);
    }
  }
  if (context->started) return context;
  notify_log(context, "Failed to initialize notifications context\n");
  // The thread may still be running its last steps: let it end before the context goes.
  if (context->thread != SYS_NONE) sys_thread_join(context->thread, nullptr, SYS_INFINITE);
  sys_lock_destroy(context->lock);
  free(context);
  return nullptr;
}

int32_t notify_post(notify_context* context, tecl_session* session, void* payload, int32_t type) {
  if (context == nullptr) return 0;
  sys_lock_acquire(context->lock, SYS_INFINITE);
  // A used entry is preferred to a new one, so memory is needed only when more notifications are
  // pending than ever before.
  notify_entry* entry = context->free_entries;
  if (entry != nullptr) {
    context->free_entries = entry->next;
  } else {
    entry = static_cast<notify_entry*>(malloc(sizeof(notify_entry)));
    if (entry == nullptr) {
      sys_lock_release(context->lock);
      return 0;
    }
  }
  entry->next = nullptr;
  // Numbered under the lock, so numbers follow queue order, starting at 0 for a new context.
  entry->sequence = context->sequence++;
  entry->session = session;
  entry->payload = payload;
  entry->type = type;
  (context->tail == nullptr ? context->head : context->tail->next) = entry;
  context->tail = entry;
  notify_log(context, "Posted %s notification (%d)\n", notify_type_name(type), entry->sequence);
  // Posted after the entry is linked and with the lock still held, so events leave in queue order.
  // If the thread reacts at once, notify_take waits for the lock and then finds the entry.
  sev_post_notify(context->events, context->registration, type, entry->sequence);
  sys_lock_release(context->lock);
  return 1;
}

void notify_context_free(notify_context* context) {
  if (context == nullptr) return;
  if (context->thread != SYS_NONE) {
    sys_lock_acquire(context->lock, SYS_INFINITE);
    if (context->events != nullptr) sevAbort(context->events);
    // Released before the join, because the thread takes this lock on its way out and could
    // otherwise never end.
    sys_lock_release(context->lock);
    sys_thread_join(context->thread, nullptr, SYS_INFINITE);
    context->thread = SYS_NONE;
  }
  sys_lock_acquire(context->lock, SYS_INFINITE);
  for (notify_entry* entry = context->head; entry != nullptr;) {
    notify_entry* next = entry->next;
    notify_log(context, "Purging the %s notification (%d)\n", notify_type_name(entry->type), entry->sequence);
    // Types 0 to 2 carry a number in the pointer itself, which must not reach free.
    if (payload_is_heap(entry->type)) free(entry->payload);
    entry->next = context->free_entries;
    context->free_entries = entry;
    entry = next;
  }
  context->head = context->tail = nullptr;
  // Cleared only after the purge, whose log lines still go through the callbacks.
  context->callbacks = nullptr;
  free_entries(context->free_entries);
  context->free_entries = nullptr;
  sys_lock_release(context->lock);
  sys_lock_destroy(context->lock);
  free(context);
}
