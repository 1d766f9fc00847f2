// The session's item lists as the client reads them at the end of an attempt: waiting for the send
// stream, the restart list handed out and in, the per-file report, the totals (tecl_session.h), and
// freeing the lists with the session.

#include <cstdio>

#include "engine/platform/sys_event.h"
#include "engine/platform/sys_thread.h"
#include "engine/session/file_lists.h"
#include "engine/session/tecl_session_internal.h"

namespace {

// Settles the item lists once an attempt is ending and passes the results to the client. Waiting
// for the send stream comes first: it gathers unfinished items into the restart list, which the
// client can then fetch and give to a later session before that one's manifest exchange is done.
// The waiting and fetching calls do nothing until the session is terminating and the manifest
// exchange is finished. The lists are guarded by the lists lock, the stream by the data lock and
// the totals by the stats lock.
constexpr int32_t kIdleWaitSeconds = 30;

bool manifest_finished(tecl_session* session) {
  session_lock_lists(session);
  const bool done = session->manifest_done != 0;
  session_unlock_lists(session);
  return done;
}

// The data lock is held just for the test, so the work thread can take it between two polls.
bool send_stream_busy(tecl_session* session) {
  session_lock_data(session);
  const stream_record& stream = session->streams[1];
  const bool busy = stream.work_thread_running && stream.state != STREAM_IDLE;
  session_unlock_data(session);
  return busy;
}

}  // namespace

void tecl_session_wait_streams_idle(tecl_session* session) {
  if (session == nullptr || !session->terminating || !manifest_finished(session)) return;
  for (int32_t waited = 0; waited < kIdleWaitSeconds && send_stream_busy(session); ++waited) {
    SESSION_LOG(session, "Waiting for stream work thread to become idle\n");
    sys_usleep(1000000);
    // Wakes the work thread in case it is blocked on its event and has not noticed the
    // termination.
    sys_event_signal(session->streams[1].event);
  }
  session_lock_data(session);
  stream_record& stream = session->streams[1];
  manifest_item* item = stream.current_item;
  if (item != nullptr) {
    SESSION_LOG(session, "Wait for work thread shutdown completed with a remaining active file (%p)\n", static_cast<void*>(item));
    if (item->attributes != nullptr && item->attributes->name != nullptr) {
      // Detached from the stream before it joins a list, so the item does not have two holders.
      stream.current_item = nullptr;
      SESSION_LOG(session, "Remaining file name: '%s', \n", item->attributes->name);
      // The lists lock is taken inside the data lock here; taking them in the opposite order
      // elsewhere could deadlock.
      session_lock_lists(session);
      manifest_list_append(&session->completion_list, item);
      session_unlock_lists(session);
    }
  }
  session_unlock_data(session);
  session_lock_lists(session);
  int32_t taken = 0;
  for (manifest_list* list : {&session->completion_list, &session->verify_list, &session->send_list})
    taken += manifest_list_move_to_restart(list, &session->restart_list);
  session_unlock_lists(session);
  session_lock_stats(session);
  // Items moved from the three lists count as failed; those already on the restart list are not
  // added again.
  session->stats.files_failed += taken;
  session_unlock_stats(session);
}

int32_t tecl_session_manifest_done(tecl_session* session) {
  return session != nullptr && manifest_finished(session) ? 1 : 0;
}

// Returns the head of the list itself, not a copy, or null when the list is empty or not ready.
manifest_item* tecl_session_get_restart_list(tecl_session* session) {
  if (session == nullptr || !session->terminating || !manifest_finished(session)) return nullptr;
  session_lock_lists(session);
  int32_t count = 0;
  for (const manifest_item* item = session->restart_list.head; item != nullptr; item = item->next) ++count;
  SESSION_LOG(session, "Returning %d items on the stateful restart list\n", count);
  // Passes ownership to the client: session_free_lists then leaves these items alone.
  session->restart_list_handed_out = 1;
  manifest_item* head = session->restart_list.head;
  session_unlock_lists(session);
  return head;
}

// On 1 the session owns the items; on 0 the list is untouched and still the caller's.
int32_t tecl_session_set_completion_list(tecl_session* session, manifest_item* list) {
  if (session == nullptr || list == nullptr || session->terminating) return 0;
  session_lock_lists(session);
  if (session->manifest_done || session->restart_list.head != nullptr) {
    session_unlock_lists(session);
    return 0;
  }
  session->restart_list = {};
  for (manifest_item* item = list; item != nullptr;) {
    // Read before the append, which links the item into another list.
    manifest_item* next = item->next;
    manifest_list_append(&session->restart_list, item);
    item = next;
  }
  session->restart_list_handed_out = 0;
  SESSION_LOG(session, "The file completion list set contains %d files\n", session->restart_list.count);
  session_unlock_lists(session);
  return 1;
}

file_report_entry* tecl_session_build_file_report(tecl_session* session) {
  if (session == nullptr) return nullptr;
  session_lock_lists(session);
  // Frees the previous report, so a head returned by an earlier call is no longer valid.
  file_report_free(&session->report);
  SESSION_LOG(session, "Verify list count: %d, Send list count: %d, Completion list count: %d\n", session->verify_list.count,
              session->send_list.count, session->completion_list.count);
  for (const manifest_list* list : {&session->verify_list, &session->send_list, &session->completion_list, &session->restart_list})
    file_report_append(&session->report, list->head);
  file_report_entry* head = session->report.head;
  session_unlock_lists(session);
  return head;
}

void tecl_session_finalize_stats(tecl_session* session, manifest_item* list) {
  if (session == nullptr) return;
  session_lock_stats(session);
  tecl_stats_finalize(&session->stats, list, session->callbacks);
  session_unlock_stats(session);
}

void session_free_lists(tecl_session* session) {
  session_lock_lists(session);
  manifest_list_free(&session->verify_list);
  manifest_list_free(&session->send_list);
  manifest_list_free(&session->completion_list);
  // Items handed out belong to the client. The list is reset below either way, so no stale pointer
  // remains.
  if (!session->restart_list_handed_out) manifest_list_free(&session->restart_list);
  session->restart_list = {};
  file_report_free(&session->report);
  session_free_request_list(&session->requests);
  session_unlock_lists(session);
}
