// Channel traffic: the message and element queues, the outgoing callback, reads and line reading,
// and bandwidth pacing of the data channel's elements (tecl_channel.h).

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_lock.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/session/channel_internal.h"
#include "engine/session/data_element.h"

namespace {

// Moves a channel's bytes in both directions. Senders append to the message or element queue under
// the channel lock and register the outgoing callback, which writes until the queue is empty, the
// transport would block or pacing asks for a pause. channel_set_element_mode switches a logged-on
// channel from text messages to elements; only then can a bandwidth limit start the thread whose
// timer resumes paced sending. Reads take buffered line bytes first and then the transport,
// through TLS once it is established.
constexpr int32_t kWouldBlock = 10035;
constexpr int32_t kInvalidArgument = 10022;

// Empty by default, which means the real monotonic clock. A source must be set before the
// bandwidth thread starts, because the thread checks only once whether to give it to its event
// context.
sev_time_source g_time{};

// The number alone is not enough: the same value may occur under another error kind.
bool would_block(int32_t error) { return err_kind(error) == ERR_KIND_SOCKET && err_number(error) == kWouldBlock; }

// Until the handshake is done bytes go out through the plain path, which is how the first dialogue
// lines can be sent at all.
int32_t write_channel(tecl_channel* channel, const void* bytes, int32_t length, int32_t* error) {
  if (channel->tls.ssl != nullptr && channel->tls.established)
    return chssl_write(&channel->verify, &channel->tls, bytes, length, channel->bio, error, 0);
  return chssl_bio_write(&channel->verify, &channel->tls, bytes, length, channel->bio, error);
}

// Writes what is left of one run of bytes: 1 done, 0 stopped (would block or error; handled here).
int32_t write_run(tecl_channel* channel, const uint8_t** position, int32_t* remaining, bool* partial) {
  *partial = false;
  int32_t error = 0;
  const int32_t written = write_channel(channel, *position, *remaining, &error);
  // Writing nothing of a non-empty run counts as an error, while an empty run passes as done.
  if (written < 0 || (written == 0 && *remaining > 0)) {
    if (written < 0 && would_block(error)) {
      // The callback stays registered and the position is unchanged, so the next writable event
      // resumes with the same bytes.
      channel_log(channel, "Channel write operation would block\n");
    } else {
      channel_unregister_outgoing(channel, "Channel error occured");
      // After a real error the output is given up: channel_enqueue_message refuses further lines
      // while this is set.
      channel->discard_output = 1;
    }
    return 0;
  }
  *position += written;
  *remaining -= written;
  *partial = *remaining > 0;
  // Also returned after a partial write; the caller sees partial set and calls again for the rest.
  return 1;
}

// Writes the records TLS gathered (chssl_gather_writes): 1 done or none held, 0 stopped (would block or
// error; handled here as write_run handles them).
int32_t flush_run(tecl_channel* channel) {
  // Without established TLS no records are gathered, so there is nothing to flush.
  if (channel->tls.ssl == nullptr || !channel->tls.established) return 1;
  int32_t error = 0;
  if (chssl_flush(&channel->verify, &channel->tls, &error) == 1) return 1;
  if (would_block(error)) {
    channel_log(channel, "Channel write operation would block\n");
  } else {
    channel_unregister_outgoing(channel, "Channel error occured");
    channel->discard_output = 1;
  }
  return 0;
}

// Sent elements go back to the pool this many at a time (and whenever the outgoing callback stops), in
// one hold of the pool's lock that wakes each waiting stream once: a stream thread waiting for output
// buffers then fills a quarter of them in one go instead of one buffer per wake-up, each of which cost
// the sending thread its core.
constexpr int32_t kReleaseBatch = 8;

// The chain is emptied after the hand-over, so a second call cannot release the same elements
// again. An empty chain returns early and leaves the pool alone.
void release_sent(tecl_channel* channel, data_element_chain* sent) {
  if (sent->head == nullptr) return;
  elembuf_release_chain(channel->element_owner, sent->head);
  *sent = data_element_chain{};
}

// Runs under the channel lock taken by the outgoing callback. A message being written is kept in
// current_message, so after a would-block its remaining bytes go out before any other message
// starts.
void send_messages(tecl_channel* channel) {
  char shown[64];
  for (;;) {
    channel_message* message = channel->current_message;
    if (message == nullptr) {
      message = channel->message_head;
      if (message == nullptr) {
        // Without this the callback would keep firing on a writable transport with nothing to
        // write. channel_enqueue_message registers it again.
        channel_unregister_outgoing(channel, "Nothing more to send");
        return;
      }
      channel->message_head = message->next;
      // The tail must be cleared together with the head, or the next enqueue would link its
      // message to one already freed.
      if (channel->message_head == nullptr) channel->message_tail = nullptr;
      message->next = nullptr;
      message->position = message->text;
      message->remaining = message->length;
      channel->current_message = message;
    }
    const uint8_t* position = reinterpret_cast<const uint8_t*>(message->position);
    bool partial = false;
    // Remembered for the trace, since write_run lowers remaining. If 60 of 100 bytes go out, it
    // shows 60 and the loop continues with the other 40.
    const int32_t before = message->remaining;
    if (write_run(channel, &position, &message->remaining, &partial) == 0) return;
    message->position = reinterpret_cast<const char*>(position);
    const char* text = channel_trace_text(message->text, shown, sizeof shown);
    if (partial) {
      channel_log(channel, "Sent %d bytes of a %s channel message: %s", before - message->remaining, channel->type_name,
                  text);
      continue;
    }
    channel_log(channel, "Sent a complete %s channel message: %s", channel->type_name, text);
    channel->current_message = nullptr;
    free(message);
  }
}

// Fires outside the sending code and therefore takes the lock itself. delay_timer has to be
// cleared before sending resumes, because send_elements starts no new element while it is set.
void delay_timer_callback(void* user, sev_timer*, sev_context*) {
  auto* channel = static_cast<tecl_channel*>(user);
  channel_log(channel, "The %s channel bandwidth delay timer calback is invoked\n", channel->type_name);
  if (channel_lock(channel) == 1) {
    channel->delay_timer = nullptr;
    channel_register_outgoing(channel);
    channel_unlock(channel);
  }
  channel_log(channel, "The %s channel bandwidth delay timer calback is complete\n", channel->type_name);
}

// Sends elements in queue order. Finished ones collect in a local chain, which has to be released
// on every way out, or their buffers would never return to the pool.
void send_elements(tecl_channel* channel) {
  data_element_chain sent;
  for (;;) {
    data_element* element = channel->current_element;
    // An element already partly written skips the pacing below: its delay was served before its
    // first byte.
    if (element == nullptr) {
      data_element* head = channel->element_head;
      // New elements register the callback even while a delay runs. The timer then still decides,
      // and the callback unregisters without sending.
      if (head == nullptr || channel->delay_timer != nullptr) {
        release_sent(channel, &sent);
        // Gathered records leave before the callback stops: nothing stays behind while the channel idles.
        if (flush_run(channel) == 0) return;
        channel_unregister_outgoing(channel, head == nullptr ? "Nothing more to send" : "Bandwidth delay is still pending");
        return;
      }
      const int64_t now = channel_now_us();
      // 0 marks an element not yet paced. Once set, the time is kept, so when the callback returns
      // after the delay the bytes are not counted a second time.
      if (head->send_time == 0) {
        int64_t delay = 0;
        if (channel->bandwidth_limit >= 1) {
          // The element's own bytes are counted before its delay is worked out, so it waits until
          // the limit allows it as a whole.
          channel->bytes_counted += head->remaining;
          delay = channel_pacing_delay(channel->bytes_counted, channel->bandwidth_limit, now, channel->window_start_us);
        }
        head->send_time = now + delay;
      }
      // Times are in microseconds: an element due within 10 goes out at once rather than through a
      // timer.
      if (head->send_time - now > 10) {
        release_sent(channel, &sent);
        if (flush_run(channel) == 0) return;  // what is paced goes out when it is due, not with the next
        const int64_t wait = head->send_time - now;
        // Taken off before the pause, since a writable transport would otherwise call back again
        // and again until the element is due.
        channel_unregister_outgoing(channel, "Bandwidth limit exceeded");
        channel_log(channel, "Registering a bandwidth delay timer for %d ms\n", static_cast<int32_t>(wait / 1000));
        // The channel lock is held across the registration, so even a timer that fires at once
        // finds delay_timer stored before its callback clears it.
        if (channel->bandwidth_events == nullptr ||
            sev_register_timer_us(channel->bandwidth_events, wait, 0, delay_timer_callback, channel,
                                  &channel->delay_timer) != 1) {
          channel->delay_timer = nullptr;  // no timer: the element goes now rather than never
          // Makes the element due, so the next callback passes the time test instead of computing
          // the delay again.
          head->send_time = now;
          channel_register_outgoing(channel);
        }
        return;
      }
      channel->element_head = head->queue_next;
      if (channel->element_head == nullptr) channel->element_tail = nullptr;
      head->queue_next = nullptr;
      channel->current_element = element = head;
    }
    const uint8_t* position = element->position;
    bool partial = false;
    if (write_run(channel, &position, &element->remaining, &partial) == 0) {
      // The stopped element stays in current_element for the next event. The finished ones are
      // released now, so streams waiting for buffers do not wait for the transport.
      release_sent(channel, &sent);
      return;
    }
    element->position = const_cast<uint8_t*>(position);
    const char* type = element_type_name(element->wire[0]);
    if (partial) {
      channel_log(channel, "Sent %d bytes of %s channel %s data element, seq=%d, length=%d, %d bytes remaining\n",
                  static_cast<int32_t>(element->position - element->wire), channel->type_name, type, element->sequence,
                  element->length, element->remaining);
      continue;
    }
    channel_log(channel, "Sent a complete %s channel %s data element, seq=%d, length=%d\n", channel->type_name, type,
                element->sequence, element->length);
    // Cleared as the element moves to the sent chain, so that it has one owner and cannot be
    // written again after its release.
    channel->current_element = nullptr;
    sent.add(element);
    if (sent.count == kReleaseBatch) release_sent(channel, &sent);
  }
}

// Owns the event context from creation to destruction. The rest of the channel reaches it only
// through bandwidth_events, which is set and cleared under the lock.
int32_t bandwidth_thread(void* user) {
  auto* channel = static_cast<tecl_channel*>(user);
  channel_log(channel, "The %s channel bandwidth thread starts\n", channel->type_name);
  sev_context* events = sev_create_default(1);
  if (events != nullptr && (g_time.now_us != nullptr || g_time.wait != nullptr)) sev_set_time_source(events, &g_time);
  if (channel_lock(channel) == 1) {
    channel->bandwidth_events = events;
    channel_unlock(channel);
  }
  // Signalled even when no context could be created, because channel_set_bandwidth_limit waits
  // here without a time limit and then checks bandwidth_events itself.
  sys_event_signal(channel->bandwidth_ready);
  if (events != nullptr) sev_run(events);
  if (channel_lock(channel) == 1) {
    // A pending timer goes before the context it belongs to is destroyed. With bandwidth_events
    // cleared, send_elements can no longer register one there and sends without delay.
    if (channel->delay_timer != nullptr) sev_deregister_timer(events, &channel->delay_timer);
    channel->delay_timer = nullptr;
    channel->bandwidth_events = nullptr;
    channel_unlock(channel);
  }
  sev_destroy(events);
  channel_log(channel, "The %s channel bandwidth thread terminates\n", channel->type_name);
  return 0;
}

// Copies a received line's text (NUL-terminated) into the caller's buffer.
void copy_out(char* buffer, const char* text, int32_t length) {
  // The buffer needs length + 1 bytes; channel_readline_buffered ensures it by limiting length to
  // size - 1.
  memcpy(buffer, text, static_cast<size_t>(length));
  buffer[length] = '\0';
}

}  // namespace

int64_t channel_now_us() {
  if (g_time.now_us != nullptr) return g_time.now_us(g_time.user);
  int64_t now = 0;
  time_monotonic_us(&now);
  return now;
}

// Gives the address of the shared object, so a source set later is seen through a pointer handed
// out earlier.
const sev_time_source* channel_time_source() { return &g_time; }

// The structure is copied, so the caller's need not live on, though what its user pointer refers
// to must. Null brings back the monotonic clock.
void channel_set_time_source(const sev_time_source* source) { g_time = source != nullptr ? *source : sev_time_source{}; }

// Keeps parameter and password lines out of the traces: "userdata QUJD" with its newline is shown
// as "userdata <4 bytes>". The result can point into buffer, so buffer must live as long as the
// text is used.
const char* channel_trace_text(const char* line, char* buffer, int32_t size) {
  for (const char* kind : {"itc_param ", "userdata "}) {
    const size_t kind_length = strlen(kind);
    if (strncmp(line, kind, kind_length) != 0) continue;
    size_t content = strlen(line) - kind_length;
    // The line's own newline is not part of the content and is left out of the size.
    if (content > 0 && line[kind_length + content - 1] == '\n') --content;
    snprintf(buffer, static_cast<size_t>(size), "%.*s<%zu bytes>\n", static_cast<int>(kind_length), kind, content);
    return buffer;
  }
  return line;
}

void channel_free_messages(tecl_channel* channel) {
  if (channel->current_message != nullptr) free(channel->current_message);
  channel->current_message = nullptr;
  for (channel_message* message = channel->message_head; message != nullptr;) {
    // Read before the message is freed, since the link lies inside it.
    channel_message* next = message->next;
    OPENSSL_cleanse(message->text, static_cast<size_t>(message->length));
    free(message);
    message = next;
  }
  channel->message_head = channel->message_tail = nullptr;
}

// Copies the line, so the caller keeps its own. It does not test the state, which lets the
// dialogue use it before logon; 1 means queued, and 0 stands for null arguments, a failed lock,
// given-up output or no memory.
int32_t channel_enqueue_message(tecl_channel* channel, const char* line) {
  if (channel == nullptr || line == nullptr || channel_lock(channel) != 1) return 0;
  char shown[64];
  const char* text = channel_trace_text(line, shown, sizeof shown);
  if (channel->discard_output) {
    channel_log(channel, "Discarded outgoing %s channel message: %s", channel->type_name, text);
    channel_unlock(channel);
    return 0;
  }
  const size_t length = strlen(line);
  auto* message = static_cast<channel_message*>(malloc(sizeof(channel_message) + length));
  if (message == nullptr) {
    channel_log(channel, "Unable to allocate a %s channel outgoing message buffer\n", channel->type_name);
    CHANNEL_REPORT(channel, 41014, 0, "msglen='%d'", static_cast<int32_t>(length));
    channel_unlock(channel);
    return 0;
  }
  memcpy(message->text, line, length + 1);
  message->next = nullptr;
  // The NUL is stored with the text but not counted, so it is never sent.
  message->length = static_cast<int32_t>(length);
  message->remaining = message->length;
  message->position = message->text;
  if (channel->message_tail != nullptr) channel->message_tail->next = message;
  else channel->message_head = message;
  channel->message_tail = message;
  // Called after linking, so that a callback set off by it finds the message in the queue.
  channel_register_outgoing(channel);
  channel_log(channel, "Enqueued outgoing %s channel message: %s", channel->type_name, text);
  channel_unlock(channel);
  return 1;
}

// The form for a logged-on channel. In any other state the line is refused and reported, since it
// would fall into the middle of the dialogue.
int32_t channel_enqueue_line(tecl_channel* channel, const char* line) {
  if (channel == nullptr || channel_lock(channel) != 1) return 0;
  int32_t result = 0;
  if (channel->state != CH_LOGGED_ON) {
    channel_log(channel, "Attempting enqueue to the %s channel but it is currently in state '%s'\n",
                channel->type_name, channel_state_name(channel->state));
    channel_report_type_server(channel, 41002, 0);
  } else {
    result = channel_enqueue_message(channel, line);
  }
  channel_unlock(channel);
  return result;
}

int32_t channel_enqueue_element(tecl_channel* channel, data_element* element) {
  if (element == nullptr) return 0;
  // channel_enqueue_elements follows this link, so a stale one would queue elements the caller did
  // not pass.
  element->queue_next = nullptr;
  return channel_enqueue_elements(channel, element);
}

// Queues a whole linked chain or nothing. When it returns 0 the elements have not been touched and
// still belong to the caller; after 1 the channel sends them and releases them to element_owner.
int32_t channel_enqueue_elements(tecl_channel* channel, data_element* head) {
  if (channel == nullptr || head == nullptr || channel_lock(channel) != 1) return 0;
  int32_t result = 0;
  if (channel->state != CH_LOGGED_ON) {
    channel_log(channel, "Attempting enqueue to the %s channel but it is currently in state '%s'\n",
                channel->type_name, channel_state_name(channel->state));
    channel_report_type_server(channel, 41002, 0);
  } else {
    data_element* tail = head;
    for (data_element* element = head; element != nullptr; element = element->queue_next) {
      // Clears any earlier time so that send_elements paces the element afresh. The same walk
      // finds the chain's tail.
      element->send_time = 0;
      tail = element;
    }
    if (channel->element_tail != nullptr) channel->element_tail->queue_next = head;
    else channel->element_head = head;
    channel->element_tail = tail;
    channel_register_outgoing(channel);
    // The links can still be walked here because the lock keeps a callback on another thread from
    // sending and releasing the elements. The traced length is the big-endian value in bytes 2 and
    // 3 of the wire data: 0x01 and 0x2C give 300.
    for (data_element* element = head; element != nullptr; element = element->queue_next)
      channel_log(channel, "Enqueued outgoing %s channel %s data element of length %d bytes", channel->type_name,
                  element_type_name(element->wire[0]), (element->wire[2] << 8) | element->wire[3]);
    result = 1;
  }
  channel_unlock(channel);
  return result;
}

int32_t channel_set_element_mode(tecl_channel* channel, elembuf_pool* owner) {
  if (channel == nullptr || channel_lock(channel) != 1) return 0;
  int32_t result = 0;
  // No text message may be waiting: the outgoing callback serves only the element queue after the
  // switch, and a message left behind would never go out.
  if (channel->state == CH_LOGGED_ON && channel->current_message == nullptr && channel->message_head == nullptr) {
    channel->element_mode = 1;
    // The pool that gets the elements back once they are sent.
    channel->element_owner = owner;
    // From here on TLS carries the channel to its end: records are read ahead, many per transport read.
    // Its records are gathered too, several per transport write; the outgoing callback flushes them.
    if (channel->tls.ssl != nullptr && channel->tls.established) {
      chssl_read_ahead(&channel->tls);
      chssl_gather_writes(&channel->tls);
    }
    result = 1;
  }
  channel_unlock(channel);
  return result;
}

void channel_outgoing_callback(void* user, int32_t, sev_registration*, sev_context*) {
  auto* channel = static_cast<tecl_channel*>(user);
  // The lock is held for the whole sending run, so queue changes and writes cannot interleave.
  if (channel_lock(channel) != 1) return;
  channel_log(channel, "Channel: %s channel outgoing callback is invoked\n", channel->type_name);
  if (channel->element_mode) send_elements(channel);
  else send_messages(channel);
  channel_log(channel, "Channel: %s channel outgoing callback is complete\n", channel->type_name);
  channel_unlock(channel);
}

// Compares the bytes counted with what the limit allowed since the window began. With 1000 bytes
// per second, 3000 bytes counted and 2 seconds gone, 2000 were due and the excess 1000 give a
// delay of 1000000 microseconds. Delays below 1000, including negative ones when sending lags
// behind the limit, become 0.
int64_t channel_pacing_delay(int64_t counted, int32_t limit, int64_t now_us, int64_t window_start_us) {
  if (limit < 1) return 0;
  const int64_t due = static_cast<int64_t>(limit) * (now_us - window_start_us) / 1000000;
  const int64_t delay = (counted - due) * 1000000 / limit;
  return delay < 1000 ? 0 : delay;
}

// Works only in element mode on a logged-on channel. Zero or a negative value means unlimited,
// which also goes through the thread check below.
int32_t channel_set_bandwidth_limit(tecl_channel* channel, int32_t bytes_per_second) {
  if (channel == nullptr || channel_lock(channel) != 1) return 0;
  int32_t result = 0;
  if (channel->state == CH_LOGGED_ON && channel->element_mode) {
    // The thread is started once and kept, so a later change of the limit only updates the
    // numbers.
    if (channel->bandwidth_thread == SYS_NONE) {
      // Reset before the thread exists, or its signal could be lost and the wait below would not
      // end.
      sys_event_reset(channel->bandwidth_ready);
      channel->bandwidth_thread = sys_thread_create(bandwidth_thread, channel);
      if (channel->bandwidth_thread != SYS_NONE) {
        // The thread stores its context under the lock: wait for it with the lock released.
        channel_unlock(channel);
        sys_event_wait(channel->bandwidth_ready, SYS_INFINITE);
        channel_lock(channel);
      }
    }
    // Covers both a thread that did not start and one that runs without an event context. Pacing
    // is switched off and 0 is returned.
    if (channel->bandwidth_thread == SYS_NONE || channel->bandwidth_events == nullptr) {
      channel_log(channel, "Unable to start the %s channel bandwidth thread\n", channel->type_name);
      channel->window_start_us = 0;
      channel->bandwidth_limit = 0;
      channel->bytes_counted = 0;
    } else {
      // Each call opens a new window with a zero count, so bytes sent under the old limit do not
      // slow or favour the new one.
      channel->window_start_us = channel_now_us();
      channel->bytes_counted = 0;
      channel->bandwidth_limit = bytes_per_second > 0 ? bytes_per_second : 0;
      if (channel->bandwidth_limit > 0)
        channel_log(channel, "The %s channel bandwidth limit has been set to %d bytes/second", channel->type_name,
                    channel->bandwidth_limit);
      else
        channel_log(channel, "The %s channel bandwidth limit has been set to unlimited", channel->type_name);
      result = 1;
    }
  }
  channel_unlock(channel);
  return result;
}

// Must be called without the lock: the thread takes it on its way out to clear its fields, so a
// join with the lock held would never finish.
void channel_stop_bandwidth_thread(tecl_channel* channel) {
  if (channel_lock(channel) != 1) return;
  const int32_t thread = channel->bandwidth_thread;
  // Taken over and cleared under the lock, so a second call finds no thread and does not join it
  // again.
  channel->bandwidth_thread = SYS_NONE;
  if (channel->bandwidth_events != nullptr) sevAbort(channel->bandwidth_events);
  channel_unlock(channel);
  if (thread != SYS_NONE) sys_thread_join(thread, nullptr, SYS_INFINITE);
}

int32_t read_channel(tecl_channel* channel, void* buffer, int32_t size, int32_t* error) {
  if (channel->tls.ssl != nullptr && channel->tls.established)
    return chssl_read(&channel->verify, &channel->tls, buffer, size, channel->bio, error, 0);
  return chssl_bio_read(&channel->verify, &channel->tls, buffer, size, channel->bio, error);
}

// Serves a read from one of three sources, in this order: bytes left in the line buffer, an end or
// error kept from the previous call, then the transport.
int32_t channel_read(tecl_channel* channel, void* buffer, int32_t size, int32_t* error) {
  if (channel == nullptr || channel_lock(channel) != 1) return -1;
  int32_t result;
  if (channel->state != CH_LOGGED_ON) {
    channel_log(channel, "Attempting to read from the %s channel but it is currently in state '%s'\n",
                channel->type_name, channel_state_name(channel->state));
    channel_report_type_server(channel, 41000, 0);
    err_set_last(kInvalidArgument, ERR_KIND_SOCKET);
    if (error != nullptr) *error = err_make_code(kInvalidArgument, ERR_KIND_SOCKET);
    result = -1;
  } else if (channel->line->count > 0) {
    // These bytes arrived with an earlier line and come before anything still in the transport.
    // With 30 of them and room for 100, the call returns 30 and does not read on.
    result = size < channel->line->count ? size : channel->line->count;
    if (result < 0) result = 0;
    memcpy(buffer, channel->line->data + channel->line->offset, static_cast<size_t>(result));
    channel->line->offset += result;
    channel->line->count -= result;
    if (channel->tls.trace)
      channel_log(channel, "The %s channel read completed with %d bytes copied from the line oriented buffer\n",
                  channel->type_name, result);
  } else if (channel->read_end_held) {
    // The kept result is given out once; the call after it reads the transport again.
    channel->read_end_held = 0;
    result = channel->held_result;
    if (error != nullptr) *error = channel->held_error;
  } else {
    int32_t ignored = 0;
    result = read_channel(channel, buffer, size, error != nullptr ? error : &ignored);
    // Elements are read whole where they have arrived: a TLS read gives one record (16 KiB) at most,
    // so read on while it gives bytes. An end or error that stops the run is kept for the next call,
    // which reports it as the first read would have; a would-block is simply met again.
    for (int32_t more = 0; channel->element_mode && result > 0 && result < size; result += more) {
      int32_t code = 0;
      more = read_channel(channel, static_cast<uint8_t*>(buffer) + result, size - result, &code);
      if (more > 0) continue;
      if (more == 0 || !would_block(code)) {
        channel->read_end_held = 1;
        channel->held_result = more;
        channel->held_error = code;
      }
      break;
    }
  }
  // A read can make TLS write (a renegotiation's records, an alert) into the gathered records, which
  // only the outgoing callback flushes.
  if (channel->element_mode && chssl_holds_output(&channel->tls)) channel_register_outgoing(channel);
  channel_unlock(channel);
  return result;
}

// The form for a logged-on channel. The initialisation handler calls channel_readline_buffered
// directly, since it reads lines before that state is reached.
int32_t channel_readline(tecl_channel* channel, char* buffer, int32_t size, int32_t* error) {
  if (channel == nullptr || channel_lock(channel) != 1) return CH_READ_ERROR;
  int32_t result;
  if (channel->state != CH_LOGGED_ON) {
    channel_log(channel, "Attempting read from the %s channel but it is currently in state '%s'\n", channel->type_name,
                channel_state_name(channel->state));
    channel_report_type_server(channel, 41000, 0);
    err_set_last(kInvalidArgument, ERR_KIND_SOCKET);
    if (error != nullptr) *error = err_make_code(kInvalidArgument, ERR_KIND_SOCKET);
    result = CH_READ_ERROR;
  } else {
    result = channel_readline_buffered(channel, buffer, size, error);
  }
  channel_unlock(channel);
  return result;
}

// Needs the channel lock held. Returns the length of a complete line, 0 for an empty one, or a
// CH_READ status.
int32_t channel_readline_buffered(tecl_channel* channel, char* buffer, int32_t size, int32_t* error) {
  if (size <= 1 || buffer == nullptr) return CH_READ_TRUNCATED;
  channel_line_buffer* line = channel->line;
  int32_t read_result = line->count;
  // The transport is read only when no bytes are left over, so one call makes at most one
  // transport read and buffered lines are served first.
  if (line->count == 0) {
    int32_t code = 0;
    // One byte is kept back for the NUL stored behind the received data.
    read_result = read_channel(channel, line->data, CHANNEL_LINE_BUFFER_SIZE - 1, &code);
    if (error != nullptr) *error = code;
    if (read_result == 0) {
      buffer[0] = '\0';
      return CH_READ_EOF;
    }
    if (read_result < 0) {
      // An empty text tells channel_init_callback, which measures the buffer with strlen, that
      // nothing was added.
      buffer[0] = '\0';
      return would_block(code) ? CH_READ_INCOMPLETE : CH_READ_ERROR;
    }
    line->data[read_result] = '\0';
    line->offset = 0;
    line->count = read_result;
  }
  const char* start = line->data + line->offset;
  int32_t length = 0;
  while (length < line->count && start[length] != '\r' && start[length] != '\n' && start[length] != '\0') ++length;
  int32_t result;
  int32_t consumed;
  // The caller's buffer is full before a line end was seen. With size 5 and the line "hello",
  // "hell" is returned and "o" stays for the next call. Text of exactly 4 characters counts as
  // truncated as well, because its line end is still unread.
  if (length >= size - 1) {
    length = size - 1;
    consumed = length;
    if (consumed < line->count && start[consumed] == '\0') ++consumed;
    result = CH_READ_TRUNCATED;
  } else if (length == line->count) {
    consumed = length;  // the end of the received bytes: the rest of the line comes later
    result = CH_READ_INCOMPLETE;
  } else {
    // The line end is consumed but not copied. CR LF counts as one end when both are here; if the
    // LF comes with a later read, it yields an empty line, which the initialisation handler
    // ignores.
    consumed = length + 1;
    if (start[length] == '\r' && consumed < line->count && start[consumed] == '\n') ++consumed;
    result = length;
  }
  copy_out(buffer, start, length);
  line->offset += consumed;
  line->count -= consumed;
  // An empty buffer starts again at the front.
  if (line->count == 0) line->offset = 0;
  channel_log(channel, "The %s channel readline - read_channel() = return: %d,  copyLength: %d\n", channel->type_name,
              read_result, length);
  // Lines still held in the buffer raise no transport event of their own, so the reader is kicked
  // to come back for them.
  channel_kick_incoming(channel);
  return result;
}
