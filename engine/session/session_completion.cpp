// File completion and the peer's progress lines (session_completion.h).

#include "engine/session/session_completion.h"

#include <cstring>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/str_number.h"
#include "engine/session/file_lists.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/tecl_session_internal.h"

namespace {

// The empty string stands in for missing attributes or a missing name, so the result can go
// straight into a "%s" log line or a path comparison without a null check.
const char* item_name(const manifest_item* item) {
  return item->attributes != nullptr && item->attributes->name != nullptr ? item->attributes->name : "";
}

bool is_directory(const manifest_item* item) {
  return item->attributes != nullptr && (item->attributes->mode & ITEM_MODE_TYPE) == ITEM_MODE_DIR;
}

// Missing attributes and a size of 0 both give 0, so adding this value to a byte counter never
// lowers it.
int64_t size_of(const manifest_item* item) {
  return item->attributes != nullptr && item->attributes->size > 0 ? static_cast<int64_t>(item->attributes->size) : 0;
}

// The local file of a final item: a sending session's source; a receiving session's target, which
// the item's name is once the received name has been placed inside the destination. A name refused
// on receipt stays the server's text, no local path: looking that up would let the server probe this
// computer's files (and have a permission error counted), so there is nothing to look at then.
const char* local_file(const tecl_session* session, const manifest_item* item) {
  const char* name = item_name(item);
  if (session->direction == 0) return name;
  const size_t length = strlen(session->destination_dir);
  // The character after the prefix must be a separator or the end of the name. With the
  // destination "/data/in" (length 8), "/data/in/a.txt" is inside, but "/data/input.txt" is not,
  // because its character at index 8 is 'p'.
  const bool inside = length > 0 && strncmp(name, session->destination_dir, length) == 0 &&
                      (name[length] == '\\' || name[length] == '/' || name[length] == '\0');
  return inside ? name : nullptr;
}

// The counters of a final item; stats lock held.
void count_final(tecl_session* session, manifest_item* item) {
  tecl_session_stats& s = session->stats;
  const bool directory = is_directory(item);
  const int64_t size = size_of(item);
  switch (item->state) {
    case ITEM_TRANSFERRED:
      ++(directory ? s.dirs_transferred : s.files_transferred);
      break;
    case ITEM_SKIPPED:
    case ITEM_SKIPPED_FINAL:
      if (directory) {
        ++s.dirs_skipped;
      } else if (item->previous_attempts <= 0) {
        ++s.files_skipped;
        item->bytes_skipped += static_cast<uint64_t>(size);
        s.skipped += size;
      } else {
        // An earlier attempt worked on this file, so the skip counts as a transfer and the restart
        // list records it that way. For a 1000-byte file, files_transferred grows by 1 and the
        // item's bytes_transferred becomes 1000, while the session total that grows by 1000 is
        // skipped, not session_transferred.
        item->state = ITEM_TRANSFERRED;
        ++s.files_transferred;
        item->bytes_transferred = static_cast<uint64_t>(size);
        s.skipped += size;
      }
      break;
    case ITEM_SKIPPED_ERROR:
      if (directory) {
        ++s.dirs_skipped_error;
      } else {
        ++s.files_skipped_error;
        s.skipped_error_bytes += size;
      }
      break;
    case ITEM_FAILED:
    case ITEM_FAILED_ERROR: {
      const char* local = local_file(session, item);
      fs_stat_record status{};
      // The file is looked up at completion time, so its present status picks the counter. Without
      // a local path no lookup is made and error stays 0, which leaves the plain failed count as
      // the outcome.
      const bool exists = local != nullptr && session->file_ops.stat(session->file_ops.context, local, &status) == 0;
      // The runtime error has to be read directly after the failed lookup, before another call
      // such as the logging below can replace it.
      const int32_t error = exists || local == nullptr ? 0 : err_number(err_get_last(ERR_KIND_RUNTIME));
      if (!exists && error == ERR_RT_ENOENT && session->direction == 0) {
        ++s.files_missing;
        SESSION_LOG(session, "Postfileprocessing: FILE_ERROR incrementing missing file count for '%s', sequence %d\n",
                    item_name(item), static_cast<int32_t>(item->sequence));
      } else {
        // A permission error is counted in addition to the failure, whereas a missing source
        // replaces it: one denied source file adds 1 to permission_errors and 1 to files_failed, a
        // missing one adds 1 to files_missing only.
        if ((!exists && error == ERR_RT_EACCES) || (exists && (item->flags & ITEM_PERMISSION_ERROR))) {
          ++s.permission_errors;
          SESSION_LOG(session, "Postfileprocessing: FILE_ERROR incrementing permission error file count for '%s', sequence %d\n",
                      item_name(item), static_cast<int32_t>(item->sequence));
        }
        ++(directory ? s.dirs_failed : s.files_failed);
        SESSION_LOG(session, "Postfileprocessing: FILE_ERROR incrementing failed file count for '%s', sequence %d\n", item_name(item),
                    static_cast<int32_t>(item->sequence));
      }
      // Bytes of a failed item do not stay in the session total: with 5000 transferred and 1200 of
      // them from this item, 3800 remain and are copied to the direction's own counter. Clearing
      // the item's count afterwards keeps it from being subtracted twice.
      s.session_transferred -= static_cast<int64_t>(item->bytes_transferred);
      if (session->direction == 0) s.bytes_sent = s.session_transferred;
      else s.bytes_received = s.session_transferred;
      item->bytes_transferred = 0;
      ++s.post_processing_errors;
      SESSION_LOG(session, "Unrecovered error: current count %d\n", s.post_processing_errors);
      break;
    }
    default:
      break;  // 15, left out by the client's hook: not counted
  }
}

}  // namespace

void session_file_completion(tecl_session* session, manifest_item* item) {
  if (session == nullptr || item == nullptr) return;
  if (!(item->flags & ITEM_FINAL)) {
    SESSION_LOG(session, "Enqueuing file '%s', sequence %d on the file completion list\n", item_name(item),
                static_cast<int32_t>(item->sequence));
    session_lock_lists(session);
    manifest_list_append(&session->completion_list, item);
    session_unlock_lists(session);
    return;
  }
  SESSION_LOG(session, "Doing the file completion processing for file '%s', sequence %d\n", item_name(item),
              static_cast<int32_t>(item->sequence));
  // The lists lock stays held from the counting to the move onto the restart list, so another
  // holder of that lock does not find the item counted but on no list.
  session_lock_lists(session);
  session_lock_stats(session);
  count_final(session, item);
  session_unlock_stats(session);
  if (item_is_finished(item->state)) {
    // Once the slim copy is listed the full item is freed, so a caller must not touch its item
    // after handing it to session_file_completion.
    manifest_item* copy = manifest_item_slim_copy(item);
    if (copy != nullptr) {
      manifest_list_append(&session->restart_list, copy);
      manifest_item_free(item);
    }
  } else {
    manifest_list_append(&session->restart_list, item);
  }
  // The list count is read while the lists lock is still held, and the check itself runs after it
  // is released. With two items awaiting the peer, a sending session skips the check until both
  // have left the completion list.
  const bool check = session->direction == 1 || session->completion_list.count == 0;
  session_unlock_lists(session);
  if (check) session_check_active_complete(session);
}

void session_retry_sent_item(tecl_session* session, manifest_item* item) {
  session_lock_lists(session);
  // With retries at 3, the first three failures requeue the item and the fourth ends it; with 0
  // the first failure is already final.
  if (++item->retry_count > session->retries) {
    SESSION_REPORT(session, 30034, 0, "name='%s' host='%s'", item_name(item), session_server_name(session));
    item->flags &= ~ITEM_STREAM_MARK;
    // Without the final flag, session_file_completion would put the item on the completion list to
    // wait for the peer. The byte count is left alone here because count_final takes it back.
    item->flags |= ITEM_FINAL;
    item->state = ITEM_FAILED;
    session_unlock_lists(session);
    session_file_completion(session, item);
    return;
  }
  SESSION_LOG(session, "Requeuing file '%s' for transmission to '%s'\n", item_name(item), session_server_name(session));
  session_lock_stats(session);
  session->stats.session_transferred -= static_cast<int64_t>(item->bytes_transferred);
  session->stats.bytes_sent = session->stats.session_transferred;
  session->stats.skipped -= static_cast<int64_t>(item->bytes_skipped);
  item->bytes_transferred = 0;
  item->bytes_skipped = 0;
  session_unlock_stats(session);
  item->flags &= ~ITEM_STREAM_MARK;
  // The item is listed only after its counters and stream mark are reset, since the send stream
  // may take it as soon as the lock is free.
  manifest_list_append(&session->send_list, item);
  session_unlock_lists(session);
  session_wake_send_stream(session);
}

void session_on_slave_done(tecl_session* session, const char* text) {
  session_lock_control(session);
  const int32_t state = session->state;
  session_unlock_control(session);
  if (session->direction != 1 || (state != SESSION_ACTIVE && state != SESSION_WAITING_ACTIVE_COMPLETION)) {
    // Only a receiving session waits for the peer's end; a sending session's own accounting ends it.
    SESSION_LOG(session, "Slave done message ignored in session state %s: %s\n", session_state_name(state), text);
    return;
  }
  int32_t value = 0;
  // Only the validity of the number matters, its value is not used: "0" and "7" count nothing,
  // "abc" counts one error, and an empty text counts none.
  if (text[0] != '\0' && str_to_int32(text, &value) != 0) {
    session_lock_stats(session);
    ++session->stats.post_processing_errors;
    SESSION_LOG(session, "Unrecovered error: current count %d\n", session->stats.post_processing_errors);
    session_unlock_stats(session);
  }
  SESSION_LOG(session, "Slave done message received: %s\n", text);
  session_lock_control(session);
  // A repeated message finds the state already set and does not set it again.
  if (session->state != SESSION_WAITING_ACTIVE_COMPLETION) session_set_state(session, SESSION_WAITING_ACTIVE_COMPLETION);
  session_unlock_control(session);
  session_check_active_complete(session);
  session_lock_stats(session);
  const bool nothing = session->stats.files_to_transfer == 0 && session->stats.dirs_to_transfer == 0;
  session_unlock_stats(session);
  if (nothing) {
    SESSION_REPORT(session, 41029, 0, nullptr);
    session_terminate_transfer(session, COMPLETION_MANIFEST);
  }
}

int32_t session_stats_value(const char* text, const char* key, uint64_t* value) {
  // The first match is used. Searching for "tgtflbytes=" cannot hit "tgtrecvflbytes=" by mistake,
  // because there "tgt" is followed by "recv".
  const char* at = strstr(text, key);
  if (at == nullptr) return 0;
  at += strlen(key);
  const size_t length = strcspn(at, " ");
  char number[32];
  // In "tgtflbytes=1200 tgtrecvflbytes=1500" the length for the first key is 4. At most 31
  // characters fit, as the buffer needs one more for the terminator.
  if (length == 0 || length >= sizeof number) return 0;  // empty, or longer than the field
  memcpy(number, at, length);
  number[length] = '\0';
  uint64_t parsed = 0;
  if (str_to_uint64(number, &parsed) != 0) return 0;
  *value = parsed;
  return 1;
}

void session_on_stats_update(tecl_session* session, const char* text) {
  SESSION_LOG(session, "Stats update received: %s\n", text);
  if (session->direction == 1) return;
  session_lock_stats(session);
  uint64_t value = 0;
  // The value replaces the stored figure instead of adding to it, and a line that carries only one
  // of the two keys leaves the other figure as it was.
  if (session_stats_value(text, "tgtflbytes=", &value)) session->stats.acked = static_cast<int64_t>(value);
  if (session_stats_value(text, "tgtrecvflbytes=", &value)) session->stats.acked_recv = static_cast<int64_t>(value);
  session_unlock_stats(session);
  session_post_stats_snapshot(session);
}
