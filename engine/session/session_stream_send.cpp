// The send stream of an upload: its work thread, the start of each file, the content sender, and the
// handlers of "abort", "abort acknowledgement" and "file complete" (session_stream.h,
// session_elements.h).
//
// Per item: "activate_stream" ("<sequence> fast"), an optional "set location" for a restart, "data"
// elements of at most 64000 bytes read straight into the element buffer, "data terminator" (the bytes
// sent in this attempt). A directory, and a symbolic link, send their terminator right after
// "activate_stream" and open no file. The item then waits on the completion list for "file complete".
// An open or read error sends "abort" and waits for the peer's acknowledgement; the item is retried
// up to `retries` times.
//
// Locks: the work thread holds the data lock while it works and releases it only while it waits for
// the stream's event (new work, or a free output buffer). A file whose content is queued is moved to
// the completion list under the same hold that queued its terminator, so the peer's "file complete"
// always finds it there.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/sys_event.h"
#include "engine/session/data_element.h"
#include "engine/session/data_element_wire.h"
#include "engine/session/notify_context.h"
#include "engine/session/session_completion.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/session_elements.h"
#include "engine/session/session_stream.h"
#include "engine/session/tecl_session_internal.h"

namespace {

constexpr int32_t kBurstElements = 32;
constexpr uint32_t kSequentialNoInherit = 0xA0;
constexpr uint32_t kBinary = 0x8000;

const char* item_name(const manifest_item* item) {
  return item->attributes != nullptr && item->attributes->name != nullptr ? item->attributes->name : "";
}

uint16_t item_type(const manifest_item* item) {
  return item->attributes != nullptr ? static_cast<uint16_t>(item->attributes->mode & ITEM_MODE_TYPE) : 0;
}

void set_text(data_element* element, int32_t type, const char* format, ...) __attribute__((format(printf, 3, 4)));
void set_text(data_element* element, int32_t type, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  data_element_set_text(element, type, nullptr, format, arguments);
  va_end(arguments);
}

// Counts content bytes put on the wire for the current item.
void count_sent(tecl_session* session, stream_record* stream, int32_t bytes) {
  stream->byte_count += bytes;
  stream->current_item->bytes_transferred += static_cast<uint64_t>(bytes);
  session_lock_stats(session);
  session->stats.session_transferred += bytes;
  session->stats.bytes_sent = session->stats.session_transferred;
  session_unlock_stats(session);
}

// Elements of a file go to the channel in chains of this many (the last of a burst in a shorter one),
// so the channel's event thread wakes once per chain, not once per element, and writes one chain while
// the next is read.
constexpr int32_t kChainElements = 4;

void queue(tecl_session* session, stream_record* stream, data_element_chain* chain) {
  if (chain->head == nullptr) return;
  session_enqueue_elements(session, stream->id, chain->head);
  *chain = data_element_chain{};
}

// Starts the item on the stream: 1 started (state 5, or 6 for an item without content), 0 when its
// file could not be opened ("abort" sent, state 7).
int32_t stream_start_file(stream_record* stream, manifest_item* item) {
  tecl_session* session = stream->session;
  stream->current_item = item;
  stream->byte_count = 0;
  stream_send_element(session, stream->id, ELEMENT_ACTIVATE_STREAM, "%d fast", static_cast<int32_t>(item->sequence));
  const uint16_t type = item_type(item);
  if (type == ITEM_MODE_DIR || type == ITEM_MODE_LINK) {
    // Nothing to read: a link's content is not sent, and no file is opened for it.
    stream_send_element(session, stream->id, ELEMENT_DATA_TERMINATOR, "%lld", static_cast<long long>(stream->byte_count));
    stream_set_state(stream, STREAM_CLOSING_FILE, "");
    return 1;
  }
  const char* mode_word = "binary+rdonly";
  uint32_t flags = kBinary | kSequentialNoInherit;
  if (type == ITEM_MODE_FILE) {
    const bool text_mode = item->open_mode != kBinary;
    mode_word = text_mode ? "text+rdonly" : "binary+rdonly";
    flags = item->open_mode | kSequentialNoInherit;
    if (text_mode) {  // a text-mode file always starts from its beginning
      item->checkpoint_offset = 0;
      item->flags &= ~ITEM_SEND_FROM_ZERO;
    }
  }
  const tecl_file_ops& ops = session->file_ops;
  if (item->flags & ITEM_NULL_TRANSFER) {
    SESSION_LOG(session, "Faking the opening of dummy file '%s' for reading in %s mode\n", item_name(item), mode_word);
    stream->generated_remaining = item->attributes != nullptr ? static_cast<int64_t>(item->attributes->size) : 0;
  } else {
    SESSION_LOG(session, "Opening file '%s' for reading in %s mode\n", item_name(item), mode_word);
    const int32_t fd = ops.open(ops.context, item_name(item), static_cast<int32_t>(flags));
    if (fd < 0) {
      const int32_t error = err_get_last(ERR_KIND_RUNTIME);
      if (err_number(error) == ERR_RT_EACCES) item->flags |= ITEM_PERMISSION_ERROR;
      SESSION_REPORT(session, 30151, 0, "name='%s' err='%s'", item_name(item), err_text(error));
      SESSION_LOG(session, "Unable to open source file %s: %d (%d)\n", item_name(item), error, err_number(error));
      stream_send_element(session, stream->id, ELEMENT_ABORT, "Unable to open source file %s: %s", item_name(item),
                          err_text(error));
      return 0;
    }
    item->flags &= ~ITEM_PERMISSION_ERROR;
    stream->file_handle = fd;
  }
  char* name = strdup(item_name(item));
  if (name != nullptr && notify_post(session->notifications, session, name, NOTIFY_PRE_FILE) != 1) free(name);
  if (item->checkpoint_offset != 0 || (item->flags & ITEM_SEND_FROM_ZERO)) {
    double offset = item->checkpoint_offset;
    if (item->flags & ITEM_NULL_TRANSFER) {
      stream->generated_remaining -= static_cast<int64_t>(offset);
      if (stream->generated_remaining < 0) stream->generated_remaining = 0;
    } else {
      offset = ops.seek(ops.context, stream->file_handle, offset, nullptr);
      if (offset < 0) {
        ops.seek(ops.context, stream->file_handle, 0, nullptr);
        offset = 0;
      }
    }
    stream_send_element(session, stream->id, ELEMENT_SET_LOCATION, "%.0f", offset);
    session_lock_stats(session);
    session->stats.skipped += static_cast<int64_t>(offset);
    session_unlock_stats(session);
    item->bytes_skipped += static_cast<uint64_t>(offset);
    item->checkpoint_offset = 0;
    item->flags &= ~ITEM_SEND_FROM_ZERO;
  }
  stream_set_state(stream, STREAM_SENDING_FILE, item_name(item));
  return 1;
}

// Sends up to 32 elements of the current file; state 6 once the terminator is queued, 7 after a read
// error. Returns when no output buffer is free (the buffer's release wakes the thread).
void stream_send_file_data(stream_record* stream) {
  tecl_session* session = stream->session;
  manifest_item* item = stream->current_item;
  const tecl_file_ops& ops = session->file_ops;
  data_element_chain chain;
  for (int32_t sent = 0; sent < kBurstElements && !session->terminating && stream->state == STREAM_SENDING_FILE; ++sent) {
    if (chain.count == kChainElements) queue(session, stream, &chain);
    data_element* element = elembuf_alloc(session->element_pool, ELEMBUF_OUTPUT, 0);
    if (element == nullptr) break;
    element->available_events[0] = session->streams[0].event;
    element->available_events[1] = session->streams[1].event;
    uint8_t* payload = element->wire + DATA_ELEMENT_HEADER_SIZE;
    int32_t count;
    if (item->flags & ITEM_NULL_TRANSFER) {
      count = static_cast<int32_t>(stream->generated_remaining < DATA_ELEMENT_SEND_MAX ? stream->generated_remaining
                                                                                        : DATA_ELEMENT_SEND_MAX);
      if (count > 0) SESSION_LOG(session, "Faked the read of %d bytes from dummy file '%s'\n", count, item_name(item));
      else SESSION_LOG(session, "Faked end of file reading dummy file '%s'\n", item_name(item));
      stream->generated_remaining -= count;
    } else {
      count = ops.read(ops.context, stream->file_handle, payload, DATA_ELEMENT_SEND_MAX);
      if (count > 0) SESSION_LOG(session, "Read %d bytes from file '%s'\n", count, item_name(item));
    }
    if (count > 0) {
      element->wire[0] = ELEMENT_DATA;
      element->length = count;
      count_sent(session, stream, count);
      chain.add(element);
      continue;
    }
    if (count < 0) {
      const char* reason = err_text(err_get_last(ERR_KIND_RUNTIME));
      SESSION_LOG(session, "Error reading file '%s': %s\n", item_name(item), reason);
      set_text(element, ELEMENT_ABORT, "%d Error reading file '%s': %s", static_cast<int32_t>(item->sequence), item_name(item),
               reason);
      stream_set_state(stream, STREAM_WAITING_ABORT_ACK, "");
    } else {
      if (!(item->flags & ITEM_NULL_TRANSFER)) SESSION_LOG(session, "End of file reading file '%s'\n", item_name(item));
      set_text(element, ELEMENT_DATA_TERMINATOR, "%lld", static_cast<long long>(stream->byte_count));
      stream_set_state(stream, STREAM_CLOSING_FILE, "");
    }
    chain.add(element);
  }
  queue(session, stream, &chain);
}

}  // namespace

int32_t stream_work_thread(void* user) {
  auto* stream = static_cast<stream_record*>(user);
  tecl_session* session = stream->session;
  SESSION_LOG(session, "The stream %d work thread starts\n", stream->id);
  session_lock_data(session);
  stream->work_thread_running = 1;
  for (;;) {
    session_unlock_data(session);
    if (session->terminating) break;
    sys_event_wait(stream->event, SYS_INFINITE);
    session_lock_data(session);
    bool more = true;
    while (more && !session->terminating) {
      switch (stream->state) {
        case STREAM_IDLE: {
          session_lock_lists(session);
          manifest_item* item = session->send_list.head;
          if (item != nullptr) {
            session->send_list.head = item->next;
            if (session->send_list.head == nullptr) session->send_list.tail = nullptr;
            --session->send_list.count;
            item->next = nullptr;
          }
          session_unlock_lists(session);
          if (item == nullptr) {
            more = false;
            break;
          }
          SESSION_LOG(session, "Dequeued file '%s' seq=%d, for transmission to '%s'\n", item_name(item),
                      static_cast<int32_t>(item->sequence), session_server_name(session));
          stream_start_file(stream, item);
          break;
        }
        case STREAM_SENDING_FILE:
          stream_send_file_data(stream);
          // A file whose terminator went out is closed under this same hold of the data lock.
          more = stream->state == STREAM_CLOSING_FILE;
          break;
        case STREAM_CLOSING_FILE:
          stream_cleanup(stream, 0);
          break;
        case STREAM_WAITING_ABORT_ACK:
          more = false;
          break;
        default:
          SESSION_LOG(session, "Unexpected stream state '%d' encountered by the stream send thread\n", stream->state);
          more = false;
          break;
      }
    }
  }
  session_lock_data(session);
  stream_cleanup(stream, 1);
  stream_set_state(stream, STREAM_THREAD_COMPLETE, "");
  stream->work_thread_running = 0;
  session_unlock_data(session);
  SESSION_LOG(session, "The stream %d work thread terminates\n", stream->id);
  return 0;
}

void session_on_abort(tecl_session* session, stream_record* stream, data_element* element) {
  if (session->direction == 1) {
    session_on_abort_receiving(session, stream, element);
    return;
  }
  char text[512];
  element_payload_text(element, text, sizeof text);
  uint32_t sequence = 0;
  if (!element_parse_sequence(text, &sequence)) {
    session_bad_sequence(session, element, text);
    return;
  }
  if (stream->current_item != nullptr && stream->current_item->sequence == sequence) {
    stream_send_element(session, stream->id, ELEMENT_ABORT_ACK, "%d", static_cast<int32_t>(sequence));
    if (stream->state == STREAM_SENDING_FILE || stream->state == STREAM_CLOSING_FILE) stream_cleanup(stream, 1);
    return;
  }
  session_lock_lists(session);
  manifest_item* item = manifest_list_take(&session->completion_list, sequence);
  session_unlock_lists(session);
  if (item != nullptr) {
    session_retry_sent_item(session, item);
    stream_send_element(session, stream->id, ELEMENT_ABORT_ACK, "%d", static_cast<int32_t>(sequence));
    return;
  }
  char where[64];
  snprintf(where, sizeof where, "not acive on stream %d nor found on the completion list", stream->id);
  SESSION_LOG(session, "Communication error: File sequence, %d, specified on incoming %s data element %s\n",
              static_cast<int32_t>(sequence), element_type_name(element->wire[0]), where);
  SESSION_REPORT(session, 41116, 0, "seq='%d' type='%s' server='%s'", static_cast<int32_t>(sequence),
                 element_type_name(element->wire[0]), session_server_name(session));
  session_terminate_transfer(session, COMPLETION_COMMUNICATION);
}

void session_on_abort_ack(tecl_session* session, stream_record* stream, data_element* element) {
  if (session->direction == 1) {
    session_on_abort_ack_receiving(session, stream, element);
    return;
  }
  if (stream->state == STREAM_WAITING_ABORT_ACK) {
    stream_cleanup(stream, 1);
    sys_event_signal(stream->event);
    return;
  }
  SESSION_LOG(session, "Unrequested %s data element received on an 'upload transfer\n", element_type_name(element->wire[0]));
  SESSION_REPORT(session, 41115, 0, "type='%s' server='%s'", element_type_name(element->wire[0]), session_server_name(session));
  session_terminate_transfer(session, COMPLETION_COMMUNICATION);
}

void session_on_file_complete(tecl_session* session, stream_record* stream, data_element* element) {
  const char* type = element_type_name(element->wire[0]);
  if (session->direction == 1) {
    SESSION_LOG(session, "Communication error: Unexpected %s data element received for a '%s' transfer\n", type, "download");
    SESSION_REPORT(session, 41128, 0, "server='%s' type='%s'", session_server_name(session), type);
    session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    return;
  }
  char text[512];
  element_payload_text(element, text, sizeof text);
  const char* blank = strchr(text, ' ');
  uint32_t sequence = 0;
  if (blank == nullptr || !element_parse_sequence(blank + 1, &sequence)) {
    session_bad_sequence(session, element, text);
    return;
  }
  SESSION_LOG(session, "The target agent acknowleges completion of file sequence %d\n", static_cast<int32_t>(sequence));
  // A file still closing on its stream goes to the completion list first.
  if (stream->state == STREAM_CLOSING_FILE && stream->current_item != nullptr && stream->current_item->sequence == sequence)
    stream_cleanup(stream, 0);
  session_lock_lists(session);
  manifest_item* item = manifest_list_take(&session->completion_list, sequence);
  session_unlock_lists(session);
  if (item == nullptr) {
    SESSION_LOG(session, "Communication error: File sequence, %d, specified on incoming %s data element %s\n",
                static_cast<int32_t>(sequence), type, "not found on completion list");
    SESSION_REPORT(session, 41116, 0, "seq='%d' type='%s' server='%s'", static_cast<int32_t>(sequence), type,
                   session_server_name(session));
    session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    return;
  }
  item->flags |= ITEM_FINAL;
  item->state = ITEM_TRANSFERRED;
  session_file_completion(session, item);
}
