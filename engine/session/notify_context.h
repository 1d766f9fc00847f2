#pragma once
// Notifications to the client: a queue of numbered notifications and one thread that delivers them,
// one at a time and in posting order, to the client's notification function.
//
// Any thread may post (notify_post). The notifications thread runs an event loop with one notify
// registration; every post queues an entry under the context lock and posts a notify event whose code
// is the type and whose value is the entry's sequence number. The thread takes the entry with that
// sequence and delivers it by type:
//   0, 1, 2, 8  handler, then client;  3  handler, then client, payload freed (tecl_session_stats);
//   4, 6, 7, 9  client only, payload freed;  5  handler only (never the client), payload freed;
// type 8's payload is freed after delivery. The handler is notify_default_handler unless the creator
// gives one (type 5 goes to the broker handling there). A client record without a function receives
// nothing; payloads are still freed.
//
// Ownership: a posted payload belongs to the context until it is freed after delivery, or, when the
// context is freed with the notification still queued, freed there by its type (numbers are not
// freed). notify_post returning 0 leaves the payload the caller's. The client context record and the
// callbacks are borrowed.
//
// Life: notify_context_create returns once the thread runs its loop; when the thread cannot make its
// event context, creation joins it and returns null. notify_context_free stops the loop, joins the
// thread, then purges what is still queued. The caller of create and free must be an engine thread or
// registered.

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"

struct tecl_session;
struct sev_context;
struct sev_notify;

enum : int32_t {
  NOTIFY_SESSION_STATUS = 0,
  NOTIFY_CONTROL_CHANNEL_STATUS = 1,
  NOTIFY_DATA_CHANNEL_STATUS = 2,
  NOTIFY_TRANSFER_STATISTICS = 3,
  NOTIFY_REMOTE_COMMAND_CLIENT = 4,
  NOTIFY_REMOTE_COMMAND = 5,
  NOTIFY_PRE_FILE = 6,
  NOTIFY_PROTOCOL_FALLBACK = 7,
  NOTIFY_PROTOCOL_CONNECTION = 8,
  NOTIFY_FILE_NAME_COLLISION = 9,
};

// The client's notification function: (address of the client record, type, payload).
struct notify_client_record;
using notify_client_function = void (*)(notify_client_record* record, int32_t type, void* payload);

// The client context record handed to tecl_session_create (owned by the client).
struct notify_client_record {
  void* client;
  notify_client_function notify;
};

// Payload of type 7.
struct notify_fallback_payload {
  int32_t kind;
  int32_t previous_kind;
};

// Payload of type 8.
struct notify_connection_payload {
  int32_t kind;
  char target_host[128];
  char connect_address[128];
};

struct notify_context;
using notify_handler = void (*)(notify_context* context, tecl_session* session, void* payload, int32_t type,
                                int32_t sequence);

struct notify_entry {
  notify_entry* next;
  int32_t sequence;
  tecl_session* session;
  void* payload;
  int32_t type;
};

struct notify_context {
  const tecl_callbacks* callbacks;  // cleared once the thread has ended
  notify_client_record* client;
  notify_handler handler;
  sev_context* events;
  int32_t thread;
  sev_notify* registration;
  int32_t creator;
  int32_t lock;
  int32_t sequence;
  notify_entry* free_entries;
  notify_entry* head;
  notify_entry* tail;
  uint8_t started;  // the thread has its event context
};

notify_context* notify_context_create(notify_client_record* client, const tecl_callbacks* callbacks,
                                      notify_handler handler);
void notify_context_free(notify_context* context);
// 1 queued, 0 not (no context, no memory): the payload stays the caller's.
int32_t notify_post(notify_context* context, tecl_session* session, void* payload, int32_t type);
// Calls the client's function at once on this thread; the payload stays the caller's.
void notify_client_now(notify_context* context, int32_t type, void* payload);
const char* notify_type_name(int32_t type);
void notify_default_handler(notify_context* context, tecl_session* session, void* payload, int32_t type,
                            int32_t sequence);
// Hook of the broker handling for type 5 (installed by tecl_session_create; null: the XML is only
// dropped). The text is the payload, which the hook may change in place; it is freed after the call.
using notify_xml_function = void (*)(tecl_session* session, char* xml, const tecl_callbacks* callbacks);
void notify_set_xml_handler(notify_xml_function function);
