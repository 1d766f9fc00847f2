// The sending side of the manifest exchange: the manifest thread (stream 0's work thread on an
// upload), which describes the entries of the `files` property, or replays the restart list of an
// earlier attempt, into deflated file headers, and places every described item on the verify list for
// the peer's response (session_manifest.cpp handles those).
//
// Choices: the manifest is finished with a terminator whenever anything was described in this
// attempt, counted as it is described, so that an upload whose responses all came back early still
// sends its terminator and waits for its files (the verify list may already be empty then). A walked
// entry whose target name would not fit 1023 characters is not cut into another name: it is reported
// (41118, name too long) and fails as an item. The restart list is taken whole under the lists lock
// and replayed outside it, since describing takes the data lock.
//
// Locks: the manifest thread holds no lock while it describes; session_manifest_buffer takes the data
// lock per call; lists and stats locks are taken for placement and counters.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/path_walk.h"
#include "engine/platform/prop_files.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/str_number.h"
#include "engine/platform/sys_event.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/time_clock.h"
#include "engine/session/session_completion.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/session_manifest.h"
#include "engine/session/tecl_session_internal.h"

namespace {

constexpr char kPrefix[] = "com.tessarin.interactivetransfer.engine.";
constexpr char kNullPrefix[] = "\\dev\\null\\";
constexpr uint16_t kNullFileMode = 0x8124;
constexpr int32_t kEntrySize = 1024;
constexpr int32_t kTerminatorDrainMs = 2000;

struct walk_context {
  stream_record* stream;
  const char* root;
  uint32_t* counter;
  int32_t* described;
};

const char* item_name(const manifest_item* item) {
  return item->attributes != nullptr && item->attributes->name != nullptr ? item->attributes->name : "";
}

int64_t size_of(const fs_stat_record* status) { return status->size > 0 ? static_cast<int64_t>(status->size) : 0; }

void add_total_bytes(tecl_session* session, int64_t size) {
  session_lock_stats(session);
  session->stats.tb += size;
  session_unlock_stats(session);
}

// The sending side's placement of a described item (lists lock taken here).
void place_item(tecl_session* session, manifest_item* item) {
  session_lock_lists(session);
  SESSION_LOG(session, "Placing file '%s' at the end of the upload list\n", item_name(item));
  session_lock_stats(session);
  if (item->attributes != nullptr && (item->attributes->mode & ITEM_MODE_TYPE) == ITEM_MODE_DIR)
    ++session->stats.dirs_to_transfer;
  else
    ++session->stats.files_to_transfer;
  session_unlock_stats(session);
  manifest_list_append(&session->verify_list, item);
  session_unlock_lists(session);
}

// Deflates the item's header and places it, with `flags` as its flags from then on; on failure the
// item fails onto the restart list and the transfer ends. The item, or null. The flags are set before
// the item is placed: from then on the responses' thread may take it (an early answer) and change them.
manifest_item* describe(stream_record* stream, manifest_item* item, uint32_t flags) {
  tecl_session* session = stream->session;
  item->open_mode = 0x8000;
  item->state = ITEM_DESCRIBED;
  if (item->attributes != nullptr && (item->attributes->mode & ITEM_MODE_TYPE) == ITEM_MODE_FILE) item->attributes->restartable = 1;
  const int32_t status = fde_deflate_descriptor(stream->codec, item, session_manifest_buffer, stream);
  if (status != 0) {
    item->flags |= ITEM_FINAL;
    item->state = ITEM_FAILED;
    session_lock_lists(session);
    manifest_list_append(&session->restart_list, item);
    session_unlock_lists(session);
    if (!session->terminating) session_terminate_transfer(session, status == FDE_STATUS_MEMORY ? COMPLETION_MEMORY : COMPLETION_ZLIB);
    return nullptr;
  }
  item->flags = flags;
  place_item(session, item);
  return item;
}

manifest_item* describe_new(stream_record* stream, const char* name, const char* target, uint32_t sequence,
                            const fs_stat_record* status, uint32_t flags) {
  tecl_session* session = stream->session;
  manifest_item* item = manifest_item_new(name, sequence, status);
  if (item == nullptr || (target != nullptr && manifest_item_set_text(&item->attributes->target_name, target) != 0)) {
    manifest_item_free(item);
    SESSION_REPORT(session, 41200, 0, nullptr);
    if (!session->terminating) session_terminate_transfer(session, COMPLETION_MEMORY);
    return nullptr;
  }
  return describe(stream, item, flags);
}

// An entry whose name cannot be carried whole: reported, counted and failed like any item.
void refuse_long_name(tecl_session* session, const char* path, uint32_t sequence, const fs_stat_record* status) {
  err_set_last(ERR_RT_ENAMETOOLONG, ERR_KIND_RUNTIME);
  SESSION_REPORT(session, 41118, 0, "file='%s' err='%s'", path, err_text(err_make_code(ERR_RT_ENAMETOOLONG, ERR_KIND_RUNTIME)));
  manifest_item* item = manifest_item_new(path, sequence, status);
  if (item == nullptr) return;
  place_item(session, item);
  session_lock_lists(session);
  manifest_list_take(&session->verify_list, item->sequence);
  session_unlock_lists(session);
  item->state = ITEM_FAILED;
  item->flags |= ITEM_FINAL;
  session_file_completion(session, item);
}

// True when the walked entry's target name fits: the root's own target name, a separator and the
// entry's part below the root within 1023 characters.
bool walk_name_fits(const session_naming* naming, const char* root, const char* entry) {
  if (naming->dir_handling_mode != DIR_MODE_PATH) return strlen(entry) < PATH_BUFFER_SIZE;
  char base[PATH_BUFFER_SIZE];
  if (session_walk_target_name(naming, root, root, base) == nullptr) return true;
  const size_t below = strlen(entry) > strlen(root) ? strlen(entry) - strlen(root) : 0;
  return strlen(base) + 1 + below < PATH_BUFFER_SIZE;
}

int32_t map_target_path(void* user, const char* path, const fs_stat_record* status) {
  auto* context = static_cast<walk_context*>(user);
  tecl_session* session = context->stream->session;
  if (session->walk_callback != nullptr && session->walk_callback(session, path, status, 1) == 0)
    return session->terminating ? 0 : 1;
  session_naming naming{};
  session_fill_naming(session, &naming);
  if (!walk_name_fits(&naming, context->root, path)) {
    refuse_long_name(session, path, (*context->counter)++, status);
    return session->terminating ? 0 : 1;
  }
  char target[PATH_BUFFER_SIZE];
  const char* name = session_walk_target_name(&naming, context->root, path, target);
  manifest_item* item = describe_new(context->stream, path, name, *context->counter, status, ITEM_TARGET_EXISTS);
  if (item == nullptr) return 0;
  ++*context->counter;
  ++*context->described;
  add_total_bytes(session, size_of(status));
  session_file_generate_wait(session);
  return session->terminating ? 0 : 1;
}

// The target name of an entry named in `files`.
const char* entry_target_name(tecl_session* session, const char* entry, char* out) {
  session_naming naming{};
  session_fill_naming(session, &naming);
  if (session_manifest_target_name(&naming, entry, out) != nullptr) return out;
  char name[PATH_BUFFER_SIZE];
  char stripped[PATH_BUFFER_SIZE];
  if (naming.target_file_name != nullptr && path_strip_slashes(stripped, naming.target_file_name) == 0)
    path_normalize(stripped, name, 1);
  else
    snprintf(name, sizeof name, "%s", entry);
  if (naming.subfolder != nullptr && path_strip_slashes(stripped, naming.subfolder) == 0) path_prepend_dir(stripped, name);
  path_normalize(name, out, 1);
  return out;
}

void build_upload_manifest(stream_record* stream, int32_t* described) {
  tecl_session* session = stream->session;
  char* files = prop_get_copy(session->properties, (std::string(kPrefix) + "files").c_str());
  if (files == nullptr) return;
  uint32_t counter = 0;
  char entry[kEntrySize];
  int32_t length = kEntrySize;
  for (const char* rest = prop_next_files_entry(files, entry, &length); rest != nullptr && !session->terminating;
       length = kEntrySize, rest = prop_next_files_entry(rest, entry, &length)) {
    if (entry[0] == '\0') continue;
    char path[PATH_BUFFER_SIZE];
    path_normalize(entry, path, 1);
    char target[PATH_BUFFER_SIZE];
    const char* name = entry_target_name(session, path, target);
    if (strncmp(path, kNullPrefix, strlen(kNullPrefix)) == 0) {
      const char* last = strrchr(path, '\\') + 1;
      uint64_t size = 0;
      if (str_to_uint64(last, &size) != 0) {
        SESSION_REPORT(session, 30268, 0, "file='%s'", path);
        continue;
      }
      fs_stat_record status{};
      status.mode = kNullFileMode;
      status.size = static_cast<double>(size);
      int64_t now = 0;
      time_now_us(&now);
      status.access_time = status.modification_time = now / 1000000;
      add_total_bytes(session, static_cast<int64_t>(size));
      manifest_item* item =
          describe_new(stream, path, name, counter, &status, ITEM_TARGET_EXISTS | ITEM_NULL_TRANSFER);
      if (item == nullptr) break;
      ++counter;
      ++*described;
      continue;
    }
    fs_stat_record status{};
    if (session->file_ops.stat(session->file_ops.context, path, &status) != 0) {
      SESSION_REPORT(session, 41028, 0, "filename='%s'", path);
      session_terminate_transfer(session, COMPLETION_MISSING_FILE);
      break;
    }
    const uint16_t type = status.mode & ITEM_MODE_TYPE;
    if (type == ITEM_MODE_FILE) {
      if (session->walk_callback == nullptr || session->walk_callback(session, path, &status, 0) != 0) {
        add_total_bytes(session, size_of(&status));
        manifest_item* item = describe_new(stream, path, name, counter, &status, ITEM_TARGET_EXISTS);
        if (item == nullptr) break;
        ++*described;
      }
      ++counter;
      session_file_generate_wait(session);
    } else if (type == ITEM_MODE_DIR) {
      if (session->strip_target_prefix[0] == '\0' || strcmp(session->strip_target_prefix, path) != 0) {
        manifest_item* item = describe_new(stream, path, name, counter, &status, ITEM_TARGET_EXISTS);
        if (item == nullptr) break;
        ++counter;
        ++*described;
      }
      session_file_generate_wait(session);
      walk_context context{stream, path, &counter, described};
      path_walk(path, "*", 1, map_target_path, &context);
    } else {
      SESSION_REPORT(session, 41147, 1, "name='%s'", path);
      session_terminate_transfer(session, COMPLETION_MISSING_FILE);
      break;
    }
  }
  free(files);
}

void replay_saved_manifest(stream_record* stream, int32_t* described) {
  tecl_session* session = stream->session;
  session_lock_lists(session);
  manifest_item* item = session->restart_list.head;
  session->restart_list = {};
  session_unlock_lists(session);
  while (item != nullptr && !session->terminating) {
    manifest_item* next = item->next;
    item->next = nullptr;
    const uint16_t type = item->attributes != nullptr ? static_cast<uint16_t>(item->attributes->mode & ITEM_MODE_TYPE) : 0;
    const int64_t size = item->attributes != nullptr && item->attributes->size > 0 ? static_cast<int64_t>(item->attributes->size) : 0;
    if (item_is_finished(item->state)) {
      if (type == ITEM_MODE_DIR) {
        manifest_item_free(item);
      } else {
        SESSION_LOG(session, "Doing the file completion processing for previously processed file '%s', attempt %d\n", item_name(item),
                    item->previous_attempts);
        session_lock_lists(session);
        session_lock_stats(session);
        tecl_session_stats& s = session->stats;
        ++s.files_to_transfer;
        s.tb += size;
        item->flags |= ITEM_FINAL;
        if (item->state == ITEM_SKIPPED_ERROR) {
          ++s.files_skipped_error;
          s.skipped_error_bytes += size;
        } else if (item->state == ITEM_TRANSFERRED || item->previous_attempts > 0) {
          SESSION_LOG(session, "Adding transferred file '%s', size %lld\n", item_name(item), static_cast<long long>(size));
          ++s.files_transferred;
          s.skipped += size;
        } else {
          SESSION_LOG(session, "Adding skipped file '%s', size %lld\n", item_name(item), static_cast<long long>(size));
          ++s.files_skipped;
          s.skipped += size;
        }
        session_unlock_stats(session);
        manifest_item* copy = manifest_item_slim_copy(item);
        if (copy != nullptr) manifest_list_append(&session->restart_list, copy);
        session_unlock_lists(session);
        manifest_item_free(item);
      }
    } else {
      item->retry_count = 0;
      item->bytes_transferred = 0;
      item->bytes_skipped = 0;
      if (item->state != ITEM_DESCRIBED) ++item->previous_attempts;
      if (type == ITEM_MODE_FILE) {
        add_total_bytes(session, size);
        SESSION_LOG(session, "Adding file '%s' from saved manifest item\n", item_name(item));
      } else if (type == ITEM_MODE_DIR) {
        SESSION_LOG(session, "Adding directory '%s' from saved manifest item\n", item_name(item));
      } else {
        SESSION_REPORT(session, 41147, 1, "name='%s'", item_name(item));
        session_terminate_transfer(session, COMPLETION_MISSING_FILE);
        session_lock_lists(session);
        manifest_list_append(&session->restart_list, item);
        session_unlock_lists(session);
        item = next;
        break;
      }
      if (describe(stream, item, ITEM_TARGET_EXISTS) != nullptr) ++*described;
    }
    item = next;
  }
  if (item != nullptr) {
    SESSION_LOG(session, "Manifest has remaining items to be processed!!!!!\n");
    tecl_file_list_free(item);
  }
  session_check_active_complete(session);
}

int32_t manifest_thread(void* user) {
  auto* stream = static_cast<stream_record*>(user);
  tecl_session* session = stream->session;
  SESSION_LOG(session, "The manifest stream %d work thread starts\n", stream->id);
  session_lock_lists(session);
  session->manifest_done = 0;
  session_unlock_lists(session);
  session_lock_data(session);
  stream->work_thread_running = 1;
  session->manifest_stream = stream->id;
  session->manifest_terminator_sent = 0;
  stream_set_state(stream, STREAM_RECEIVING_RESPONSES, "");
  const bool made = session_manifest_codec_create(stream) != nullptr;
  session_unlock_data(session);
  if (!made) {
    session_terminate_transfer(session, COMPLETION_MEMORY);
  } else {
    session_lock_stats(session);
    time_now_us(&session->stats.start_time);
    session_unlock_stats(session);
    session_lock_data(session);
    stream_send_element(session, stream->id, ELEMENT_ACTIVATE_MANIFEST, "%s", "");
    session_unlock_data(session);
    session_lock_lists(session);
    const bool replay = session->restart_list.head != nullptr;
    session_unlock_lists(session);
    int32_t described = 0;
    if (replay)
      replay_saved_manifest(stream, &described);
    else
      build_upload_manifest(stream, &described);
    if (!session->terminating) {
      if (described > 0) {
        const int32_t status = fde_deflate_descriptor(stream->codec, nullptr, session_manifest_buffer, stream);
        session_lock_data(session);
        if (status == 0) {
          session->manifest_terminator_sent = 1;
          stream_send_element(session, stream->id, ELEMENT_MANIFEST_TERMINATOR, "%s", "");
        } else
          session_terminate_transfer(session, status == FDE_STATUS_MEMORY ? COMPLETION_MEMORY : COMPLETION_ZLIB);
        session_unlock_data(session);
      } else {
        SESSION_LOG(session, "Nothing was described in the manifest\n");
        session_terminate_transfer(session, COMPLETION_SUCCESS);
      }
    }
  }
  // The completion check that marking the manifest done may run shuts the data channel down, which
  // drops what it has not written: let the terminator leave first.
  if (session->manifest_terminator_sent) session_wait_data_output(session, stream->id, kTerminatorDrainMs);
  session_lock_data(session);
  stream->work_thread_running = 0;
  session_unlock_data(session);
  session_set_manifest_done(session);
  SESSION_LOG(session, "The manifest stream %d work thread terminates\n", stream->id);
  return 0;
}

}  // namespace

void session_file_generate_wait(tecl_session* session) {
  const char* value = getenv("TECL_FILE_GENERATE_WAIT");
  if (value == nullptr) return;
  uint32_t seconds = 0;
  if (str_to_uint32(value, &seconds) != 0) seconds = 1;
  if (seconds == 0) return;
  SESSION_LOG(session, "Pausing for a %d second period before generating another filename...", static_cast<int32_t>(seconds));
  sys_usleep(static_cast<int64_t>(seconds) * 1000000);
}

void session_start_manifest_stream(tecl_session* session) {
  session_lock_control(session);
  const bool active = session->state == SESSION_ACTIVE;
  session_unlock_control(session);
  if (!active) return;
  // Runs once per session, from the activation; the thread field is read again only at the end, after
  // the event loop, so it needs no data lock here (the activation may hold the control lock).
  stream_record* stream = &session->streams[0];
  if (stream->work_thread == SYS_NONE) {
    stream->work_thread = sys_thread_create(manifest_thread, stream);
    if (stream->work_thread == SYS_NONE) {
      session_terminate_transfer(session, COMPLETION_MEMORY);
      return;
    }
  }
  sys_event_signal(stream->event);
}
