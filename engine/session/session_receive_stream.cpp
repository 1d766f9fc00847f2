// The receiving side's content handlers (session_elements.h): each file the peer sends on a stream,
// from "activate_stream" through "set location" and "data" to "data terminator", and the peer's
// "abort", "abort acknowledgement" and "purge". The file on disk is receive_file.h's; the end of every
// file is stream_cleanup's (session_stream.h), which retries, fails or completes the item.
//
// Every handler runs on the element thread under the session data lock, one element at a time.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/session/data_element.h"
#include "engine/session/notify_context.h"
#include "engine/session/receive_file.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/session_elements.h"
#include "engine/session/tecl_session_internal.h"

namespace {

// The value of session->direction that lets elements through here; stream_cleanup tests for 0 as
// the sending side.
constexpr int32_t kReceiving = 1;
constexpr int32_t kTextSize = 128;

// Falls back to an empty string, so the "%s" of the log lines and the strdup below always get a
// valid string, even when the stream holds no item.
const char* item_name(const manifest_item* item) {
  return item != nullptr && item->attributes != nullptr && item->attributes->name != nullptr ? item->attributes->name : "";
}

// Called through the receive_file_io that io_of fills, with the session as user. The queue gets
// its own heap copy of the name: a result of 1 from notify_post leaves the copy with the queue,
// and any other result means it must be freed here. If strdup fails, the notification is dropped
// and the file goes on.
void post_pre_file(void* user, const manifest_item* item) {
  auto* session = static_cast<tecl_session*>(user);
  char* name = strdup(item_name(item));
  if (name != nullptr && notify_post(session->notifications, session, name, NOTIFY_PRE_FILE) != 1) free(name);
}

// Hands out addresses of the stream's own fields, not copies, so a handle, work name or checkpoint
// flag stored through them is what stream_cleanup later closes, frees or acts on. The struct keeps
// nothing between elements, which is why each handler builds a new one.
receive_file_io io_of(tecl_session* session, stream_record* stream) {
  return {&session->file_ops, session->callbacks, &stream->file_handle, &stream->work_file_name,
          &stream->checkpoint_written, post_pre_file, session};
}

// Points into the element's wire buffer just past the header; nothing is copied, so the pointer is
// good only as long as the element.
const uint8_t* payload_of(const data_element* element) { return element->wire + DATA_ELEMENT_HEADER_SIZE; }

// Only sends; the item stays in current_item, because the peer's acknowledgement is matched
// against its sequence and stream_cleanup has yet to settle it.
void send_abort(tecl_session* session, stream_record* stream, const char* reason) {
  stream_send_element(session, stream->id, ELEMENT_ABORT, "%s", reason);
}

bool receiving_file(const stream_record* stream) { return stream->state == STREAM_RECEIVING_FILE; }
// In this state the peer's remaining data is dropped, and the file is ended by whichever comes
// first: the matching acknowledgement, a data terminator or a new activation.
bool awaiting_ack(const stream_record* stream) { return stream->state == STREAM_WAITING_ABORT_ACK; }

// "abort" or its acknowledgement naming an item the stream does not hold.
void not_active(tecl_session* session, stream_record* stream, const data_element* element, uint32_t sequence) {
  const char* type = element_type_name(element->wire[0]);
  char what[96];
  snprintf(what, sizeof what, "not currently active on stream %d", stream->id);
  SESSION_LOG(session, "Communication error: File sequence, %d, specified on incoming %s data element %s\n",
              static_cast<int32_t>(sequence), type, what);
  SESSION_REPORT(session, 41116, 0, "seq='%d' type='%s' server='%s'", static_cast<int32_t>(sequence), type,
                 session_server_name(session));
  session_terminate_transfer(session, COMPLETION_COMMUNICATION);
}

// The null test matters for an answer that arrives after stream_cleanup has emptied the stream: it
// then matches no file.
bool is_current(const stream_record* stream, uint32_t sequence) {
  return stream->current_item != nullptr && stream->current_item->sequence == sequence;
}

}  // namespace

// Moves the item named by the payload from the verify list to the stream. The state the item got
// during the manifest exchange then decides whether its file is opened, skipped or failed.
void session_on_activate_stream(tecl_session* session, stream_record* stream, data_element* element) {
  if (session->direction != kReceiving || (stream->state != STREAM_IDLE && !awaiting_ack(stream))) {
    session_unexpected_element(session, stream, element);
    return;
  }
  // A new activation also ends an aborted file whose acknowledgement has not come. This must run
  // before the look-up: a file with retries left goes back onto the verify list here, so the peer
  // may activate that same sequence again.
  if (awaiting_ack(stream)) stream_cleanup(stream, 1);
  char text[kTextSize];
  element_payload_text(element, text, sizeof text);
  uint32_t sequence = 0;
  manifest_item* item = nullptr;
  // Zero means the text did not parse; item then stays null and shares the error path of a
  // sequence that is not on the verify list.
  if (element_parse_sequence(text, &sequence) != 0) {
    session_lock_lists(session);
    item = manifest_list_take(&session->verify_list, sequence);
    session_unlock_lists(session);
  }
  if (item == nullptr) {
    SESSION_LOG(session, "Malformed stream activate request received by stream %d\n", stream->id);
    SESSION_REPORT(session, 30117, 0, "seq='%s'", text);
    session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    return;
  }
  // Set before the switch, since stream_cleanup settles whatever current_item holds.
  stream->current_item = item;
  switch (item->state) {
    case ITEM_DESCRIBED:
    case ITEM_SEND:
    case ITEM_SEND_ATTRIBUTES: {
      const receive_file_io io = io_of(session, stream);
      // Only RECEIVE_OPENED moves the stream to the state that "set location" and "data" require.
      if (receive_open_work_file(&io, item) == RECEIVE_OPENED)
        stream_set_state(stream, STREAM_RECEIVING_FILE, item_name(item));
      else
        send_abort(session, stream, "Receive preparation failed.");
      break;
    }
    case ITEM_SKIP:
    case ITEM_SKIP_HOOK:
      stream_send_element(session, stream->id, ELEMENT_FILE_SKIP, "%d", static_cast<int32_t>(sequence));
      // State and final flag come before the clean-up, whose success path passes the item to
      // completion as it stands.
      item->state = ITEM_SKIPPED;
      item->flags |= ITEM_FINAL;
      stream_cleanup(stream, 0);
      break;
    case ITEM_SKIP_ERROR:
      SESSION_REPORT(session, 41129, 0, "name='%s'", item_name(item));
      stream_send_element(session, stream->id, ELEMENT_FILE_SKIP_ERROR, "%d", static_cast<int32_t>(sequence));
      // ITEM_SKIP_ERROR is not a state that stream_cleanup retries, so the item ends there as
      // ITEM_FAILED.
      stream_cleanup(stream, 1);
      break;
    default: break;
  }
}

void session_on_set_location(tecl_session* session, stream_record* stream, data_element* element) {
  if (session->direction != kReceiving || !receiving_file(stream)) {
    session_unexpected_element(session, stream, element);
    return;
  }
  char text[kTextSize];
  element_payload_text(element, text, sizeof text);
  char reason[RECEIVE_ABORT_TEXT_SIZE];
  const receive_file_io io = io_of(session, stream);
  if (receive_set_location(&io, stream->current_item, text, reason, sizeof reason) != 0) {
    // stream_cleanup reads this flag to decide on deletion; once cleared, it leaves the checkpoint
    // and work files in place.
    stream->checkpoint_written = 0;
    send_abort(session, stream, reason);
  }
}

void session_on_data(tecl_session* session, stream_record* stream, data_element* element) {
  // Must precede the check below, which would treat data sent before the peer saw the abort as
  // unexpected.
  if (session->direction == kReceiving && awaiting_ack(stream)) return;  // content of a file this side aborted
  if (session->direction != kReceiving || !receiving_file(stream)) {
    session_unexpected_element(session, stream, element);
    return;
  }
  manifest_item* item = stream->current_item;
  char reason[RECEIVE_ABORT_TEXT_SIZE];
  const receive_file_io io = io_of(session, stream);
  // A failed write returns before the counters, so they hold only what was written.
  if (receive_write(&io, item, payload_of(element), element->length, reason, sizeof reason) != 0) {
    send_abort(session, stream, reason);
    return;
  }
  // The same length goes into the stream, item and session counts, and they must stay in step:
  // receive_finish gets the stream's count along with the peer's, and a retry takes the item's
  // count back off the session total. Three elements of 1000 bytes give 3000 in each, and a retry
  // subtracts 3000.
  stream->byte_count += element->length;
  item->bytes_transferred += static_cast<uint64_t>(element->length);
  session_lock_stats(session);
  session->stats.session_transferred += element->length;
  session->stats.bytes_received = session->stats.session_transferred;
  session_unlock_stats(session);
  const char* work = stream->work_file_name != nullptr ? stream->work_file_name : item_name(item);
  if ((item->flags & ITEM_NULL_TRANSFER) != 0)
    SESSION_LOG(session, "Faked the writing of %d bytes (total %" PRId64 ") to file '%s'\n", element->length,
                stream->byte_count, work);
  else
    SESSION_LOG(session, "Wrote %d bytes (total %" PRId64 ") to file '%s'\n", element->length, stream->byte_count, work);
}

void session_on_data_terminator(tecl_session* session, stream_record* stream, data_element* element) {
  // The terminator ends an aborted file without waiting for the acknowledgement; if that comes
  // later, it finds the stream idle and is only logged.
  if (session->direction == kReceiving && awaiting_ack(stream)) {
    stream_cleanup(stream, 1);
    return;
  }
  if (session->direction != kReceiving || !receiving_file(stream)) {
    session_unexpected_element(session, stream, element);
    return;
  }
  manifest_item* item = stream->current_item;
  char text[kTextSize];
  element_payload_text(element, text, sizeof text);
  char reason[RECEIVE_ABORT_TEXT_SIZE];
  const receive_file_io io = io_of(session, stream);
  // Gets both the peer's count as text and this side's byte_count. A bad count ends the whole
  // transfer, while the abort results concern this file alone.
  switch (receive_finish(&io, item, text, stream->byte_count, reason, sizeof reason)) {
    case RECEIVE_BAD_COUNT: {
      const char* type = element_type_name(element->wire[0]);
      SESSION_LOG(session, "Communication error: A %s data element was received with invalid file bytes transferred '%s'\n",
                  type, text);
      SESSION_REPORT(session, 41115, 0, "type='%s' server='%s'", type, session_server_name(session));
      session_terminate_transfer(session, COMPLETION_COMMUNICATION);
      break;
    }
    // The item stays on the stream until the peer answers, unlike the next case, which settles it
    // at once.
    case RECEIVE_ABORT: send_abort(session, stream, reason); break;
    case RECEIVE_ABORT_CLEANUP:
      send_abort(session, stream, reason);
      stream_cleanup(stream, 1);
      break;
    default:
      item->flags |= ITEM_FINAL;
      item->state = ITEM_TRANSFERRED;
      // Sent before the clean-up, which resets byte_count to 0 and gives the item away. For 3000
      // bytes of sequence 7 the payload is "3000 7".
      stream_send_element(session, stream->id, ELEMENT_FILE_COMPLETE, "%" PRId64 " %d", stream->byte_count,
                          static_cast<int32_t>(item->sequence));
      stream_cleanup(stream, 0);
      break;
  }
}

// Checks in turn that the sequence parses, that the stream is busy with a file and that the
// sequence is that file's.
void session_on_abort_receiving(tecl_session* session, stream_record* stream, data_element* element) {
  char text[kTextSize];
  element_payload_text(element, text, sizeof text);
  uint32_t sequence = 0;
  if (element_parse_sequence(text, &sequence) == 0) {
    session_bad_sequence(session, element, text);
    return;
  }
  if (!receiving_file(stream) && !awaiting_ack(stream)) {
    session_unexpected_element(session, stream, element);
    return;
  }
  if (!is_current(stream, sequence)) {
    not_active(session, stream, element, sequence);
    return;
  }
  stream_send_element(session, stream->id, ELEMENT_ABORT_ACK, "%d", static_cast<int32_t>(sequence));
  // If both sides aborted the same file, this side only acknowledges and goes on waiting for its
  // own answer.
  if (receiving_file(stream)) stream_cleanup(stream, 1);
}

void session_on_abort_ack_receiving(tecl_session* session, stream_record* stream, data_element* element) {
  char text[kTextSize];
  element_payload_text(element, text, sizeof text);
  // An acknowledgement without a sequence is tolerated unless the stream is waiting for one, as it
  // cannot be tied to the file.
  if (text[0] == '\0') {
    SESSION_LOG(session, "The source agent acknowledges abort of some unspecified file (broken protocol)\n");
    if (awaiting_ack(stream)) {
      SESSION_REPORT(session, 30185, 0, "host='%s'", session_server_name(session));
      session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    }
    return;
  }
  uint32_t sequence = 0;
  // A text with a blank in it, such as "7 9", is refused even when a sequence can be read from it.
  if (element_parse_sequence(text, &sequence) == 0 || strchr(text, ' ') != nullptr) {
    SESSION_LOG(session, "Indecipherable file sequence number '%s', in an %s data element\n", text,
                element_type_name(element->wire[0]));
    SESSION_REPORT(session, 41115, 0, "type='%s' server='%s'", element_type_name(element->wire[0]), session_server_name(session));
    session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    return;
  }
  SESSION_LOG(session, "The source agent acknowleges abort of file sequence %d\n", static_cast<int32_t>(sequence));
  // An acknowledgement for a file already settled changes nothing beyond the log line above.
  if (!awaiting_ack(stream) || !is_current(stream, sequence)) return;
  SESSION_LOG(session, "This is the active file on the stream, so we clean it up now\n");
  stream_cleanup(stream, 1);
  // Runs after the clean-up, as the stream is idle only then. The state is copied under the
  // control lock, and the completion check is made once the lock is released.
  session_lock_control(session);
  const bool waiting = session->state == SESSION_WAITING_ACTIVE_COMPLETION;
  session_unlock_control(session);
  if (waiting) session_check_active_complete(session);
}

void session_on_purge(tecl_session* session, stream_record* stream, data_element* element) {
  if (session->direction != kReceiving || (!receiving_file(stream) && !awaiting_ack(stream)) ||
      stream->current_item == nullptr) {
    const char* type = element_type_name(element->wire[0]);
    SESSION_LOG(session, "Communication error: Unexpected %s data element received for a '%s' transfer\n", type,
                session->direction == kReceiving ? "download" : "upload");
    SESSION_REPORT(session, 41128, 0, "server='%s' type='%s'", session_server_name(session), type);
    session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    return;
  }
  manifest_item* item = stream->current_item;
  SESSION_LOG(session, "The source agent requests purge of file '%s'\n", item_name(item));
  // ITEM_SKIP keeps stream_cleanup from retrying the file: it ends as ITEM_SKIPPED, not
  // ITEM_FAILED.
  item->state = ITEM_SKIP;
  stream_send_element(session, stream->id, ELEMENT_ABORT_ACK, "%d", static_cast<int32_t>(item->sequence));
  // While an acknowledgement is awaited, the new state is enough; the clean-up that follows it
  // ends the item as skipped.
  if (!receiving_file(stream)) return;
  // Both companions go, whether a checkpoint was written or not: nothing of a purged file stays.
  if (stream->file_handle >= 0) {
    session->file_ops.close(session->file_ops.context, stream->file_handle);
    // Marks the handle as closed, so stream_cleanup does not close it a second time.
    stream->file_handle = -1;
  }
  if ((item->flags & ITEM_NULL_TRANSFER) == 0) receive_delete_companions(item);
  stream_cleanup(stream, 1);
}
