// What both directions share about the streams: state names and changes, the clean-up that ends
// every file on a stream with its retry rule, waking the send stream, and stopping the streams at the
// session's end (session_stream.h).

#include "engine/session/session_stream.h"

#include <cstdlib>

#include "engine/platform/fs_entry_ops.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/manifest_codec.h"
#include "engine/session/session_completion.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_session_internal.h"

namespace {

// The item itself must not be null; only a missing attribute block or name gives the empty string.
const char* item_name(const manifest_item* item) {
  return item->attributes != nullptr && item->attributes->name != nullptr ? item->attributes->name : "";
}

// The path is derived from the item's name, so this works after the file is closed. A failed
// unlink, as for a file that is not there, is passed over without a log line.
void delete_checkpoint(tecl_session* session, const manifest_item* item) {
  char path[PATH_BUFFER_SIZE];
  path_companion_name(item_name(item), CHECKPOINT_FILE_PREFIX, path);
  if (fs_unlink(path) == 0) SESSION_LOG(session, "Deleted the checkpoint file '%s'\n", path);
}

// Receiving side, an item in state 2 or 7 that failed on the stream: another try from the peer, or
// final failure once its retries are spent. Lists lock taken here.
void retry_received_item(tecl_session* session, manifest_item* item) {
  session_lock_lists(session);
  // The count goes up before the test, so retries is the number of extra tries: with 3, failures
  // one to three queue the file again and the fourth makes 4 > 3 and is final; with 0 the first
  // failure is final.
  if (++item->retry_count > session->retries) {
    session_unlock_lists(session);
    // Outside the lists lock: the completion check takes the control lock, which comes before it.
    SESSION_LOG(session, "Retry count exhausted for transmission of file '%s'\n", item_name(item));
    item->flags |= ITEM_FINAL;
    item->state = ITEM_FAILED;
    session_file_completion(session, item);
    // Taken again because the unlock at the end serves both branches.
    session_lock_lists(session);
    session_lock_stats(session);
    ++session->stats.post_processing_errors;
    SESSION_LOG(session, "Unrecovered error: current count %d\n", session->stats.post_processing_errors);
    session_unlock_stats(session);
  } else {
    SESSION_LOG(session, "Placing file '%s' at the end of the %s list\n", item_name(item), "download");
    // Back on this list, the item can be found by the next "activate_stream" that names its
    // sequence.
    manifest_list_append(&session->verify_list, item);
    session_lock_stats(session);
    // The next try counts its bytes from the start, so those of the failed one come off: at 5000
    // in total with 3000 from this item, 2000 remain.
    session->stats.session_transferred -= static_cast<int64_t>(item->bytes_transferred);
    session->stats.bytes_received = session->stats.session_transferred;
    item->bytes_transferred = 0;
    session_unlock_stats(session);
  }
  session_unlock_lists(session);
}

}  // namespace

const char* stream_state_name(int32_t state) {
  static const char* const names[] = {"unitialized",
                                      "idle",
                                      "receiving transfer manifest",
                                      "receiving transfer manifest responses",
                                      "receiving file",
                                      "sending file",
                                      "closing file",
                                      "waiting for an abort acknowledgment",
                                      "working thread is complete"};
  // The state is the index into the nine names, so their order must follow the state constants,
  // and STREAM_THREAD_COMPLETE must stay the last, at 8.
  return state >= 0 && state <= STREAM_THREAD_COMPLETE ? names[state] : "unknown";
}

void stream_set_state(stream_record* stream, int32_t state, const char* text) {
  stream->state = state;
  SESSION_LOG(stream->session, "The stream %d state is now: %s %s\n", stream->id, stream_state_name(state),
              text != nullptr ? text : "");
}

void stream_cleanup(stream_record* stream, int32_t error) {
  tecl_session* session = stream->session;
  if (stream->file_handle >= 0) {
    session->file_ops.close(session->file_ops.context, stream->file_handle);
    stream->file_handle = -1;
  }
  manifest_item* item = stream->current_item;
  // Cleared before the item is passed on, so the stream keeps no pointer to an item that now
  // belongs to a list or to completion.
  stream->current_item = nullptr;
  if (error) {
    SESSION_LOG(session, "Cleaning up stream %d: error\n", stream->id);
    if (item != nullptr) {
      if (session->direction == 0) {
        session_retry_sent_item(session, item);
      } else if (item->state == ITEM_SEND || item->state == ITEM_SEND_ATTRIBUTES) {
        retry_received_item(session, item);
      } else {
        // Reached by items with no further try, so the partial work file goes along with its
        // checkpoint.
        if (stream->checkpoint_written) {
          delete_checkpoint(session, item);
          if (stream->work_file_name != nullptr) fs_unlink(stream->work_file_name);
        }
        item->state = item->state == ITEM_SKIP ? ITEM_SKIPPED : ITEM_FAILED;
        item->flags |= ITEM_FINAL;
        session_file_completion(session, item);
      }
    }
  } else {
    SESSION_LOG(session, "Cleaning up stream %d: operation complete\n", stream->id);
    if (item != nullptr) {
      if (stream->checkpoint_written) delete_checkpoint(session, item);
      // The caller has already set the item's end state and final flag; nothing here changes them.
      session_file_completion(session, item);
    }
  }
  fde_codec_free(stream->codec);
  stream->codec = nullptr;
  // Freed only now because the error path above still needs the name to delete the file.
  free(stream->work_file_name);
  stream->work_file_name = nullptr;
  stream->checkpoint_written = 0;
  stream->byte_count = 0;
  stream_set_state(stream, STREAM_IDLE, "");
}

void session_wake_send_stream(tecl_session* session) {
  // Nothing is woken once the session is ending, nor below unless it is active.
  if (session->terminating) return;
  session_lock_control(session);
  const bool active = session->state == SESSION_ACTIVE;
  session_unlock_control(session);
  if (!active) return;
  stream_record* stream = &session->streams[1];
  // The thread is made on the first wake; later wakes only signal its event.
  if (stream->work_thread == SYS_NONE) {
    stream->work_thread = sys_thread_create(stream_work_thread, stream);
    if (stream->work_thread == SYS_NONE) {
      session_terminate_transfer(session, COMPLETION_MEMORY);
      return;
    }
  }
  sys_event_signal(stream->event);
}

void session_stop_streams(tecl_session* session) {
  session_lock_data(session);
  for (stream_record& stream : session->streams) {
    const int32_t thread = stream.work_thread;
    if (thread != SYS_NONE) {
      sys_event_signal(stream.event);
      // The thread may need the data lock to finish, and joining without a time limit while
      // holding it could then wait for ever.
      session_unlock_data(session);
      sys_thread_join(thread, nullptr, SYS_INFINITE);
      session_lock_data(session);
      stream.work_thread = SYS_NONE;
    }
    // Runs after the join, so the thread no longer uses the stream. A file still open is settled
    // as an error.
    if (stream.state != STREAM_IDLE && stream.state != STREAM_UNINITIALIZED) stream_cleanup(&stream, 1);
    // Needed for idle streams, which skip the clean-up; after a clean-up the pointer is already
    // null.
    fde_codec_free(stream.codec);
    stream.codec = nullptr;
  }
  session_unlock_data(session);
}
