// The session's data channel: opening and logging it on, its text phase up to "#data_channel_started",
// the activation, the binary phase (elements framed by element_reader), the element processing thread
// and the sending of elements (tecl_session_internal.h).
//
// Locks: the opener runs under the control lock of the control line handler and never takes the data
// lock; the incoming handler and the element thread hold the data lock and take the control lock
// inside it for state changes; the pool and channel locks are innermost.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/err_numbers.h"
#include "engine/platform/err_code.h"
#include "engine/platform/msg_record.h"
#include "engine/platform/msg_system.h"
#include "engine/platform/str_number.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/session/data_element_wire.h"
#include "engine/session/manifest_item.h"
#include "engine/session/session_elements.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_channel.h"
#include "engine/session/tecl_session_internal.h"

namespace {

enum : int32_t {
  DATA_NOT_SET_UP = 0,
  DATA_DISCONNECT_LAUNCH = 1,
  DATA_WAITING_SSL_DISCONNECT = 2,
  DATA_WAITING_SSL_RECONNECT = 3,
  DATA_WAITING_STARTED = 4,
  DATA_ACTIVE = 5,
  DATA_TERMINATING = 6,
};

constexpr int32_t kDataChannelTimeoutMs = 60000;
// Whole elements one call of the binary phase reads at most (about 1 MB of file content).
constexpr int32_t DATA_DRAIN_ELEMENTS = 16;
constexpr int32_t kEncryptionUnsigned = 2;

const char* data_state_name(int32_t state) {
  static const char* const names[] = {"not set up",
                                      "disconnect launch",
                                      "waiting SSL disconnect",
                                      "waiting SSL reconnect",
                                      "waiting for the data channel started message",
                                      "active",
                                      "being terminated"};
  return state >= 0 && state <= DATA_TERMINATING ? names[state] : "unknown";
}

void set_data_state(tecl_session* session, int32_t state) {
  session_lock_control(session);
  session->data_channel_state = state;
  SESSION_LOG(session, "The session data channel state is now: %s\n", data_state_name(state));
  notify_post(session->notifications, session, reinterpret_cast<void*>(static_cast<intptr_t>(state)),
              NOTIFY_DATA_CHANNEL_STATUS);
  session_unlock_control(session);
}

const char* peer_name(tecl_session* session) {
  fallback_entry* entry = session->current_entry;
  if (entry != nullptr && entry->server_host != nullptr) return entry->server_host;
  return session->server_address != nullptr ? session->server_address : "";
}

double setup_seconds(const tecl_session* session) {
  int64_t now = 0;
  time_now_us(&now);
  return static_cast<double>(now - session->connection_attempt_start) / 1000000.0;
}

// Gives a chain of elements (linked by queue_next) back to the pool.
void release_chain(elembuf_pool* pool, data_element* element) { elembuf_release_chain(pool, element); }

int32_t read_data_channel(void* user, void* buffer, int32_t size, int32_t* error) {
  return channel_read(static_cast<tecl_channel*>(user), buffer, size, error);
}

// Closes and forgets a data channel whose set-up failed, then ends the transfer.
void fail_setup(tecl_session* session, tecl_channel* channel, int32_t code) {
  session->data_channel = nullptr;
  channel_close(channel);
  session_terminate_transfer(session, code);
}

int32_t element_thread(void* user);

// "#data_channel_started": the channel carries elements from now on.
void activate(tecl_session* session, tecl_channel* channel) {
  set_data_state(session, DATA_ACTIVE);
  session_lock_control(session);
  const bool control_active = session->control_channel_state == CONTROL_AGENT_ACTIVE;
  session_unlock_control(session);
  if (control_active) {
    session_data_channel_ready(session);
    session_activate(session);
  } else {
    channel_disable_incoming(channel, "Control channel is not active yet");
  }
  if (session->element_thread == SYS_NONE) {
    session->element_thread_stop = 0;
    session->element_thread = sys_thread_create(element_thread, session);
    if (session->element_thread == SYS_NONE) {
      SESSION_LOG(session, "Failed to start the data elememt processing thread\n");
      SESSION_REPORT(session, 41114, 0, "server='%s'", peer_name(session));
      session_terminate_transfer(session, 22);
      return;
    }
  }
  if (channel_set_element_mode(channel, session->element_pool) != 1) {
    SESSION_REPORT(session, 41126, 0, "%s", "");
    session_terminate_transfer(session, 22);
    return;
  }
  if (session->direction == 0 && session->bandwidth_limit > 0) channel_set_bandwidth_limit(channel, session->bandwidth_limit);
}

// One whole text-phase line.
void text_line(tecl_session* session, tecl_channel* channel, const char* line) {
  SESSION_LOG(session, "Received a data channel message: %s\n", line);
  if (channel_parse_pc_message(channel, line)) {
    session_terminate_transfer(session, COMPLETION_AUTHORIZATION);
    return;
  }
  const int32_t record = msg_record_offset(line);
  if (record >= 0) {
    if (session->callbacks->event_reporter.function == msg_post_callback)
      msg_deliver_record(static_cast<msg_system*>(session->callbacks->event_reporter.user_data), line + record);
    return;
  }
  char source[128] = "";
  char information[256] = "";
  const char* text = line;
  if (msg_parse_source(line, source, information, &text) != 1) text = line;
  const int32_t state = session->data_channel_state;
  if (state == DATA_DISCONNECT_LAUNCH && strcmp(text, "launching execution interface") == 0) {
    set_data_state(session, DATA_WAITING_SSL_DISCONNECT);
  } else if (state == DATA_WAITING_SSL_RECONNECT && strcmp(text, "reinitializeSSL") == 0) {
    if (channel_renegotiate_ssl(channel, 0) == 1)
      set_data_state(session, DATA_WAITING_STARTED);
    else
      session_terminate_transfer(session, COMPLETION_AUTHENTICATION);
  } else if (state == DATA_WAITING_STARTED && strcmp(text, "#data_channel_started") == 0) {
    activate(session, channel);
  }
}

void text_phase(tecl_session* session, tecl_channel* channel) {
  channel_line_assembly* buffer = session->data_line != nullptr ? session->data_line : channel_get_buffer(channel);
  if (buffer == nullptr) {
    channel_disable_incoming(channel, "No available buffers");
    return;
  }
  session->data_line = nullptr;
  int32_t error = 0;
  const int32_t result = channel_readline(channel, buffer->position, buffer->room, &error);
  if (result == CH_READ_TRUNCATED) {
    SESSION_LOG(session, "Received a truncated data channel message: %s...\n", buffer->text);
    session->data_line = buffer;
    return;
  }
  if (result == CH_READ_INCOMPLETE) {
    const auto more = static_cast<int32_t>(strlen(buffer->position));
    buffer->position += more;
    buffer->room -= more;
    session->data_line = buffer;
    if (more > 0) SESSION_LOG(session, "Received %d more bytes of data channel message: %s\n", more, buffer->text);
    return;
  }
  if (result == CH_READ_ERROR) {
    if (session->state != SESSION_WAITING_AGENT_COMPLETION) {
      SESSION_LOG(session, "Error reading from the data channel: %s\n", err_text(error));
      SESSION_REPORT(session, 41112, 0, "server='%s' err='%s'", peer_name(session), err_text(error));
      session_terminate_transfer(session, COMPLETION_CONNECTION);
    }
  } else if (result == CH_READ_EOF) {
    if (session->data_channel_state == DATA_WAITING_SSL_DISCONNECT) {
      SESSION_LOG(session, "Expected data channel SSL renegotiation disconnect\n");
      set_data_state(session, DATA_WAITING_SSL_RECONNECT);
      channel_ssl_detach(channel);
    } else {
      SESSION_LOG(session, "End of file on the data channel\n");
      session_terminate_transfer(session, COMPLETION_CONNECTION);
    }
  } else {
    text_line(session, channel, buffer->text);
  }
  buffer->position = buffer->text;
  buffer->room = CHANNEL_LINE_BUFFER_SIZE;
  buffer->text[0] = '\0';
  channel_release_buffer(channel, buffer);
}

// The end of a drain, under the data lock: what stopped it.
void end_drain(tecl_session* session, tecl_channel* channel, int32_t result, int32_t error, bool read_any) {
  switch (result) {
    case ELEMENT_READ_COMPLETE:  // the drain's bound: what the channel still holds comes in the next call
    case ELEMENT_READ_PARTIAL:
      channel_kick_incoming(channel);
      break;
    case ELEMENT_READ_NO_BUFFER:
      channel_disable_incoming(channel, "No available buffers");
      break;
    case ELEMENT_READ_WOULD_BLOCK:
      // The end of every drain that read something; worth a line only when the call found nothing.
      if (!read_any && session->state != SESSION_WAITING_AGENT_COMPLETION)
        SESSION_LOG(session, "Data channel read returns EWOULDBLOCK\n");
      break;
    case ELEMENT_READ_ERROR:
      if (session->state != SESSION_WAITING_AGENT_COMPLETION) {
        const char* text = error != 0 ? err_text(error) : "end of file";
        SESSION_LOG(session, "Error reading from the data channel: %s\n", text);
        SESSION_REPORT(session, 41112, 0, "server='%s' err='%s'", peer_name(session), text);
        session_terminate_transfer(session, COMPLETION_CONNECTION);
      }
      break;
    case ELEMENT_READ_BAD_LENGTH: {
      const data_element* element = session->element_input.current;
      SESSION_REPORT(session, 41113, 0, "type='%s' len='%d'", element_type_name(element != nullptr ? element->wire[0] : 0), error);
      channel_disable_incoming(channel, "Invalid data element length");
      session_terminate_transfer(session, COMPLETION_COMMUNICATION);
      break;
    }
    default:
      break;
  }
}

// The binary phase: drains what the channel holds (DATA_DRAIN_ELEMENTS whole elements at most, then
// the channel is kicked so that its event thread serves its other work first) before the event wait.
// The reads (the TLS layer's decryption among them) run without the data lock, so the element thread
// writes the previous batch meanwhile; the batch joins the queue in one hold of the data lock, with one
// signal. The reader's state is this handler's alone: the data channel's one event thread calls it,
// and the session resets it only after the channel is closed.
void binary_phase(tecl_session* session, tecl_channel* channel) {
  data_element_chain batch;
  int32_t result = ELEMENT_READ_WOULD_BLOCK;
  int32_t error = 0;
  bool read_any = false;
  while (!session->terminating) {
    data_element* complete = nullptr;
    result = element_reader_step(&session->element_input, read_data_channel, channel, &complete, &error);
    if (result == ELEMENT_READ_PARTIAL) {
      read_any = true;
      continue;
    }
    if (result != ELEMENT_READ_COMPLETE) break;
    read_any = true;
    batch.add(complete);
    if (batch.count == DATA_DRAIN_ELEMENTS) break;
  }
  session_lock_data(session);
  if (channel != session->data_channel || session->terminating) {
    // The transfer is ending: the batch goes back to the pool, which the session frees after the channel.
    release_chain(session->element_pool, batch.head);
    session_unlock_data(session);
    return;
  }
  if (result == ELEMENT_READ_NO_BUFFER) {
    // A buffer that the element thread released after the failed take, but before the starved flag was
    // set, re-enabled nothing: take it again where the element thread sees the flag.
    data_element* complete = nullptr;
    result = element_reader_step(&session->element_input, read_data_channel, channel, &complete, &error);
    if (complete != nullptr) batch.add(complete);
  }
  if (batch.count > 0) {
    if (session->received_tail != nullptr)
      session->received_tail->queue_next = batch.head;
    else
      session->received_head = batch.head;
    session->received_tail = batch.tail;
    sys_event_signal(session->element_event);
  }
  // The element thread reads the reader's outcome from here, under the lock: the reader's own flag
  // changes in the unlocked loop above.
  session->input_starved = result == ELEMENT_READ_NO_BUFFER;
  end_drain(session, channel, result, error, read_any);
  session_unlock_data(session);
}

// Under the data lock. The state changes under the channel's own lock (a shutdown from the thread
// that completes the transfer), so it is read under that lock too.
bool data_channel_shutting_down(tecl_session* session) {
  tecl_channel* channel = session->data_channel;
  return channel == nullptr || channel_get_state(channel) == CH_SHUTTING_DOWN;
}

int32_t element_thread(void* user) {
  auto* session = static_cast<tecl_session*>(user);
  SESSION_LOG(session, "The data element processing thread starts\n");
  session_lock_data(session);
  while (!session->terminating && !session->element_thread_stop) {
    bool stop = false;
    while (session->received_head != nullptr) {
      if (data_channel_shutting_down(session)) {
        stop = true;
        break;
      }
      data_element* element = session->received_head;
      session->received_head = element->queue_next;
      if (session->received_head == nullptr) session->received_tail = nullptr;
      session_dispatch_element(session, element);
      elembuf_release(session->element_pool, element);
      if (session->input_starved && session->data_channel != nullptr) {
        SESSION_LOG(session, "Register incoming callbacks for the data channel (data element thread).\n");
        channel_enable_incoming(session->data_channel, session_data_incoming, session);
      }
    }
    if (stop || session->terminating || session->element_thread_stop) break;
    session_unlock_data(session);
    sys_event_wait(session->element_event, SYS_INFINITE);
    session_lock_data(session);
  }
  session_unlock_data(session);
  SESSION_LOG(session, "The data element processing thread terminates\n");
  return 0;
}

}  // namespace

void session_open_data_channel(tecl_session* session, const char* port_text) {
  fallback_entry* entry = session->current_entry;
  if (entry == nullptr || entry->winner < 0 || entry->winner >= entry->item_count) {
    session_terminate_transfer(session, 11);
    return;
  }
  fallback_item* item = &entry->items[entry->winner];
  const bool relay = strcmp(item->target_host, item->connect_address) != 0;
  int32_t port = 0;
  if (str_to_int32(port_text, &port) != 0) port = 0;
  SESSION_VERBOSE(session, "Establishing the %s data channel (%d)\n", session_kind_word(entry->kind), entry->winner);

  const char* host = session->remote_host != nullptr ? session->remote_host : item->target_host;
  tecl_channel* channel = channel_create("data", host, 1, session->encryption_mode, session->tls_context,
                                         session->sinks != nullptr ? session->sinks->data_log : nullptr,
                                         session->sinks != nullptr ? session->sinks->data_store : nullptr,
                                         session->callbacks);
  if (channel == nullptr) {
    session_terminate_transfer(session, 11);
    return;
  }
  if (session->element_pool == nullptr) {
    session->element_pool = elembuf_pool_create(32, 32, session->callbacks);
    if (session->element_pool == nullptr) {
      channel_close(channel);
      session_terminate_transfer(session, COMPLETION_MEMORY);
      return;
    }
    element_reader_init(&session->element_input, session->element_pool, session->callbacks);
  }
  if (entry->kind == FALLBACK_KIND_HTTP) channel_set_http_proxy(channel, session->http_proxy);
  session->data_channel = channel;

  const char* address = relay ? item->connect_address : (session->remote_host != nullptr ? session->remote_host : item->connect_address);
  int32_t connect_port = item->port;
  if (!relay && session->udp_port_range && entry->kind == FALLBACK_KIND_UDP) {
    SESSION_VERBOSE(session, "Using a direct UDP connection to port: %d\n", session->server_port);
    connect_port = session->server_port;
  }
  // The session's own parameter table: the caller's property table holds the content key and the
  // server list, which must not go to the server, and the peer's pieces must not land in it.
  if (channel_connect(channel, address, static_cast<uint32_t>(connect_port), entry->kind, kDataChannelTimeoutMs,
                      session->parameters) != 1) {
    int32_t code = COMPLETION_CONNECTION;
    if (channel_ssl_handshake_failed(channel)) {
      SESSION_LOG(session, "The data channel SSL handshake failed.\n");
      code = COMPLETION_AUTHENTICATION;
    }
    SESSION_REPORT(session, 41111, 0, "server='%s'", host);
    fail_setup(session, channel, code);
    return;
  }
  if (relay)
    SESSION_VERBOSE(session, "The %s data channel was successfully connected via '%s:%d'\n", session_kind_word(entry->kind),
                    address, connect_port);
  else
    SESSION_VERBOSE(session, "The %s data channel was successfully connected\n", session_kind_word(entry->kind));

  if (entry->kind == FALLBACK_KIND_UDP) {
    set_data_state(session, DATA_WAITING_STARTED);
    channel_set_failure_callback(session->control_channel, session_control_failure_callback, session);
    channel_enable_incoming(channel, session_data_incoming, session);
    SESSION_VERBOSE(session, "The %s data channel was successfully established. Setup time was %.3f seconds\n",
                    session_kind_word(entry->kind), setup_seconds(session));
    return;
  }
  if (channel_logon(channel, session->user, session->password, kDataChannelTimeoutMs) != 1) {
    SESSION_REPORT(session, 41111, 0, "server='%s'", host);
    fail_setup(session, channel, COMPLETION_CONNECTION);
    return;
  }
  if (session->control_channel != nullptr)
    channel_set_failure_callback(session->control_channel, session_control_failure_callback, session);
  set_data_state(session, session->encryption_mode == kEncryptionUnsigned ? DATA_WAITING_STARTED : DATA_DISCONNECT_LAUNCH);
  SESSION_LOG(session, "Register incoming callbacks for the data channel (process data channel port).\n");
  channel_enable_incoming(channel, session_data_incoming, session);
  char line[64];
  snprintf(line, sizeof line, "agent_portconnect %d\n", port);
  channel_enqueue_line(channel, line);
  if (relay)
    SESSION_LOG(session, "The data channel relay connection to '%s' succeeds via '%s:%d'\n", host, address, connect_port);
  else
    SESSION_LOG(session, "The data channel direct connection to '%s:%d' succeeds\n", host, connect_port);
  SESSION_VERBOSE(session, "The %s data channel was successfully established. Setup time was %.3f seconds\n",
                  session_kind_word(entry->kind), setup_seconds(session));
}

void session_data_incoming(void* user, tecl_channel* channel) {
  auto* session = static_cast<tecl_session*>(user);
  SESSION_LOG(session, "The data channel incoming callback is invoked\n");
  session_lock_data(session);
  const bool current = channel == session->data_channel && !session->terminating;
  const int32_t state = session->data_channel_state;
  if (current && state < DATA_ACTIVE) text_phase(session, channel);
  session_unlock_data(session);
  // The channel stays open until its event thread, this one, has left: session_end_data_channel
  // closes it after taking it from the session.
  if (current && state == DATA_ACTIVE) binary_phase(session, channel);
  SESSION_LOG(session, "The data channel incoming callback completes\n");
}

void session_data_channel_ready(tecl_session* session) {
  for (stream_record& stream : session->streams)
    if (stream.state == STREAM_UNINITIALIZED) stream_set_state(&stream, STREAM_IDLE, "");
  if (session->data_channel != nullptr) channel_enable_incoming(session->data_channel, session_data_incoming, session);
}

void session_enqueue_elements(tecl_session* session, int32_t stream, data_element* head) {
  if (session->terminating || session->data_channel == nullptr) {
    release_chain(session->element_pool, head);
    return;
  }
  for (data_element* element = head; element != nullptr; element = element->queue_next) {
    data_element_finish_output(element, stream, session->send_sequence++);
    data_element_log(session->callbacks, "Enqueuing a", element);
  }
  // Refused elements (the channel is not logged on) are not sent; their buffers go back to the pool.
  if (channel_enqueue_elements(session->data_channel, head) != 1) release_chain(session->element_pool, head);
}

void session_enqueue_element(tecl_session* session, int32_t stream, data_element* element) {
  element->queue_next = nullptr;
  session_enqueue_elements(session, stream, element);
}

int32_t stream_send_element(tecl_session* session, int32_t stream, int32_t type, const char* format, ...) {
  if (stream < 0 || stream > 1 || session->element_pool == nullptr) return 0;
  data_element* element = elembuf_alloc(session->element_pool, ELEMBUF_OUTPUT, 1);
  if (element == nullptr) return 0;  // out of memory: the element is not sent
  element->available_events[0] = session->streams[0].event;
  element->available_events[1] = session->streams[1].event;
  char prefix[16] = "";
  if (type == ELEMENT_ABORT) {
    stream_record* record = &session->streams[stream];
    snprintf(prefix, sizeof prefix, "%d ", record->current_item != nullptr ? static_cast<int32_t>(record->current_item->sequence) : 0);
    if (record->state != STREAM_WAITING_ABORT_ACK) stream_set_state(record, STREAM_WAITING_ABORT_ACK, "");
  }
  va_list arguments;
  va_start(arguments, format);
  data_element_set_text(element, type, prefix, format, arguments);
  va_end(arguments);
  if (session->terminating || session->data_channel == nullptr) {
    elembuf_release(session->element_pool, element);
    return 0;
  }
  session_enqueue_element(session, stream, element);
  return 1;
}

void session_wait_data_output(tecl_session* session, int32_t stream, int32_t limit_ms) {
  int64_t now = 0;
  time_monotonic_us(&now);
  const int64_t deadline = now + static_cast<int64_t>(limit_ms) * 1000;
  for (;;) {
    session_lock_data(session);
    tecl_channel* channel = session->data_channel;
    bool drained = true;
    if (!session->terminating && channel != nullptr) {
      sys_lock_acquire(channel->lock, SYS_INFINITE);
      drained = channel->element_head == nullptr && channel->current_element == nullptr;
      sys_lock_release(channel->lock);
    }
    session_unlock_data(session);
    time_monotonic_us(&now);
    if (drained || now >= deadline) return;
    // Every written element's buffer goes back to the pool, which signals the stream's event.
    sys_event_wait(session->streams[stream].event, 10);
  }
}

void session_end_data_channel(tecl_session* session) {
  session_lock_data(session);
  session->element_thread_stop = 1;
  session_lock_control(session);
  tecl_channel* channel = session->data_channel;
  session->data_channel = nullptr;
  session_unlock_control(session);
  if (channel != nullptr && session->data_line != nullptr) channel_release_buffer(channel, session->data_line);
  session->data_line = nullptr;
  const int32_t thread = session->element_thread;
  session->element_thread = SYS_NONE;
  session_unlock_data(session);
  if (thread != SYS_NONE) {
    sys_event_signal(session->element_event);
    int32_t exit_code = 0;
    sys_thread_join(thread, &exit_code, SYS_INFINITE);
  }
  if (channel != nullptr) {
    channel_disable_incoming(channel, "The transfer has ended");
    channel_close(channel);
  }
}

void session_free_data_elements(tecl_session* session) {
  session_end_data_channel(session);
  release_chain(session->element_pool, session->received_head);
  session->received_head = session->received_tail = nullptr;
  if (session->element_pool != nullptr) {
    element_reader_reset(&session->element_input);
    elembuf_pool_free(session->element_pool);
    session->element_pool = nullptr;
  }
}
