// The receiving side of the manifest exchange (session_elements.h): the peer's "activate manifest",
// its deflated file headers, each received item's name, check, target place and answer, and the end
// of the peer's headers with this side's terminator and the request-list check.
//
// Every handler runs on the element thread under the session data lock. Items go onto the verify list
// (waiting for their content) or, when final, through session_file_completion; the request list and
// the verify list under the lists lock, the totals under the stats lock.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/platform/path_normalize.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/str_number.h"
#include "engine/platform/time_clock.h"
#include "engine/session/data_element.h"
#include "engine/session/file_check.h"
#include "engine/session/receive_file.h"
#include "engine/session/session_receive.h"
#include "engine/session/session_completion.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/session_elements.h"
#include "engine/session/session_manifest.h"
#include "engine/session/tecl_session_internal.h"

namespace {

constexpr char kPrefix[] = "com.tessarin.interactivetransfer.engine.";
constexpr int32_t kReceiving = 1;

const char* item_name(const manifest_item* item) {
  return item->attributes != nullptr && item->attributes->name != nullptr ? item->attributes->name : "";
}

void codec_failed(tecl_session* session, int32_t status) {
  session_terminate_transfer(session, status == FDE_STATUS_MEMORY ? COMPLETION_MEMORY : COMPLETION_ZLIB);
}

bool strip_base_dirs(tecl_session* session) {
  const char* value = prop_get(session->properties, (std::string(kPrefix) + "strip.base.dirs").c_str());
  int32_t number = 0;
  return value != nullptr && str_to_int32(value, &number) == 0 && number != 0;
}

// The client's file-check hook in the form the file check calls.
uint32_t client_hook(void* user, manifest_item* item, const fs_stat_record* existing, uint32_t state) {
  auto* session = static_cast<tecl_session*>(user);
  return session->file_check_callback(session, item, existing, state);
}

// Steps 2 to 5 of a received name: normalised, optionally without its first folder, without its root.
void received_name(tecl_session* session, const char* raw, char* name) {
  path_normalize(raw, name, 1);
  SESSION_LOG(session, "unstripped file name '%s'", name);
  if (strip_base_dirs(session)) {
    char* cut = strchr(name, '\\');
    if (cut == nullptr) cut = strchr(name, '/');
    if (cut == nullptr) {
      SESSION_LOG(session, "stripped first directory from file name results in no file");
      name[0] = '\0';
    } else {
      memmove(name, cut + 1, strlen(cut + 1) + 1);
      SESSION_LOG(session, "stripped first directory from file name '%s'", name);
    }
  }
  const bool drive = ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':';
  if (drive)
    memmove(name + 1, name + 2, strlen(name + 2) + 1);
  else if (name[0] == '\\')
    memmove(name, name + 1, strlen(name + 1) + 1);
}

// The mapped name of a received name, with its request entry (found, or a new one marked found).
void map_name(tecl_session* session, const session_naming* naming, const char* name, char* mapped) {
  if (session_manifest_target_name(naming, name, mapped) == nullptr) snprintf(mapped, PATH_BUFFER_SIZE, "%s", name);
  session_lock_lists(session);
  request_entry* entry = session_find_requested(session, name);
  if (entry == nullptr) {
    entry = static_cast<request_entry*>(calloc(1, sizeof(request_entry)));
    if (entry == nullptr) {
      SESSION_LOG(session, "Insufficient memory for the manifest file request verify for file '%s' mapped to '%s'\n", name,
                  mapped);
    } else {
      entry->matched = 1;
      snprintf(entry->source, sizeof entry->source, "%s", name);
      snprintf(entry->target, sizeof entry->target, "%s", mapped);
      session_append_request(&session->requests, entry);
    }
  }
  if (naming->dir_handling_mode == DIR_MODE_FLAT && entry != nullptr) session_flat_unique_name(&session->requests, entry, mapped);
  session_unlock_lists(session);
}

// Step 10: answer the item and place it by its state. The lists lock is taken only around the list
// changes: answering and completion may end the transfer or run the completion check, which take the
// control lock (ordered before the lists lock).
void append_locked(tecl_session* session, manifest_list* list, manifest_item* item) {
  session_lock_lists(session);
  manifest_list_append(list, item);
  session_unlock_lists(session);
}

void finish_item(tecl_session* session, manifest_item* item, uint8_t state, bool answer) {
  if (answer) session_send_file_response(session, item);
  item->state = state;
  item->flags |= ITEM_FINAL;
  session_file_completion(session, item);
}

void place_item(tecl_session* session, manifest_item* item) {
  switch (item->state) {
    case ITEM_DESCRIBED:
    case ITEM_SEND:
    case ITEM_SEND_ATTRIBUTES:
      if (item->state != ITEM_SEND_ATTRIBUTES && item->overlay == OVERLAY_DIR_CREATED) {
        item->flags |= ITEM_FINAL;  // answered "donefile"
        finish_item(session, item, ITEM_TRANSFERRED, true);
      } else {
        SESSION_LOG(session, "Placing file '%s' at the end of the download list\n", item_name(item));
        // The peer's content for it is handled by this same thread, after this answer.
        session_send_file_response(session, item);
        append_locked(session, &session->verify_list, item);
      }
      break;
    case ITEM_SKIP:
    case ITEM_SKIP_HOOK: finish_item(session, item, ITEM_SKIPPED, true); break;
    case ITEM_SKIP_ERROR_SILENT: finish_item(session, item, ITEM_SKIPPED_ERROR, false); break;
    case ITEM_SKIP_ERROR: finish_item(session, item, ITEM_FAILED_ERROR, true); break;
    case ITEM_LEAVE_OUT: finish_item(session, item, ITEM_LEFT_OUT, false); break;
    default:
      // A state no check gives: the item cannot be answered; it is kept for the restart list.
      append_locked(session, &session->restart_list, item);
      break;
  }
}

// The codec's consumer for each received item; the item is this function's.
int32_t on_manifest_item(void* context, manifest_item* item) {
  auto* session = static_cast<tecl_session*>(context);
  item_attributes* a = item->attributes;
  if (item->state == ITEM_SYNC_INFO) {
    SESSION_LOG(session, "Ignoring syncronization info for file '%s': Synchronization is unsupported\n", item_name(item));
    manifest_item_free(item);
    return session->terminating ? 0 : 1;
  }
  session_naming naming{};
  session_fill_naming(session, &naming);
  char name[PATH_BUFFER_SIZE];
  received_name(session, item_name(item), name);
  char mapped[PATH_BUFFER_SIZE];
  map_name(session, &naming, name, mapped);

  manifest_item_set_text(&a->target_name, mapped);
  char full[PATH_BUFFER_SIZE];
  const bool usable = session_received_full_name(session, mapped, full) != 0 &&
                      session_check_received_name(&naming, mapped, full) != 0;
  if (usable) {
    if ((a->mode & ITEM_MODE_TYPE) == ITEM_MODE_FILE && naming.versioning != 0) session_versioned_name(&naming, item, full);
    manifest_item_set_text(&a->name, full);
  }

  if (item->state == ITEM_SEND || item->state == ITEM_SKIP_HOOK) {
    session_lock_stats(session);
    if ((a->mode & ITEM_MODE_TYPE) == ITEM_MODE_DIR) {
      ++session->stats.dirs_to_transfer;
    } else {
      ++session->stats.files_to_transfer;
      session->stats.tb += static_cast<int64_t>(a->size);
    }
    session_unlock_stats(session);
  }
  if (!usable) {
    // A name that would leave the destination (reported) fails its item; nothing is written for it.
    item->state = ITEM_SKIP_ERROR;
  } else if (item->state != ITEM_SKIP && item->state != ITEM_SKIP_ERROR && item->state != ITEM_SKIP_HOOK) {
    file_check_context check{};
    check.log = session->callbacks;
    check.content_ops = &session->file_ops;  // the end block as the sender holds it (content filters)
    check.null_transfer = session->null_destination;
    if (session->file_check_callback != nullptr) {
      check.hook = client_hook;
      check.hook_user = session;
    }
    session_prefile_check(&check, item);
  }
  receive_prepare_target(&naming, item, session->null_destination);
  place_item(session, item);
  return session->terminating ? 0 : 1;
}

}  // namespace

request_entry* session_find_requested(tecl_session* session, const char* received) {
  char name[PATH_BUFFER_SIZE];
  path_normalize(received, name, 1);
  const size_t length = strlen(name);
  session_lock_lists(session);
  request_entry* found = nullptr;
  for (request_entry* entry = session->requests.head; entry != nullptr && found == nullptr; entry = entry->next) {
    if (entry->matched != 0) continue;
    if (session_names_equivalent(name, entry->source) || session_names_equivalent(name, entry->target)) {
      entry->matched = 1;
      SESSION_LOG(session, "Received manifest file '%s' found in request\n", name);
      found = entry;
      break;
    }
    for (const char* form : {entry->source, entry->target}) {
      const size_t prefix = strlen(form);
      if (prefix > 0 && prefix < length && name[prefix] == '\\' && strncasecmp(name, form, prefix) == 0) {
        entry->matched = 1;
        SESSION_LOG(session, "Received manifest folder '%s' found in request\n", name);
        break;
      }
    }
  }
  session_unlock_lists(session);
  return found;
}

int32_t session_build_requests(tecl_session* session) {
  if (session->direction != kReceiving) return 1;
  const char* files = prop_get(session->properties, (std::string(kPrefix) + "files").c_str());
  if (files == nullptr) return 1;
  session_naming naming{};
  session_fill_naming(session, &naming);
  session_lock_lists(session);
  const int32_t made = session_build_request_list(&naming, files, &session->requests);
  session->requested_count = session->requests.count;
  session_unlock_lists(session);
  if (made == 0) SESSION_REPORT(session, 41104, 0, nullptr);
  return made;
}

void session_on_activate_manifest(tecl_session* session, stream_record* stream, data_element* element) {
  if (session->direction != kReceiving || stream->state != STREAM_IDLE) {
    session_unexpected_element(session, stream, element);
    return;
  }
  if (session_manifest_codec_create(stream) == nullptr) {
    session_terminate_transfer(session, COMPLETION_MEMORY);
    return;
  }
  session->manifest_stream = stream->id;
  stream_set_state(stream, STREAM_RECEIVING_MANIFEST, "");
  session_lock_stats(session);
  time_now_us(&session->stats.start_time);
  session_unlock_stats(session);
}

void session_on_manifest_info(tecl_session* session, stream_record* stream, data_element* element) {
  if (session->direction != kReceiving || stream->state != STREAM_RECEIVING_MANIFEST || stream->codec == nullptr) {
    session_unexpected_element(session, stream, element);
    return;
  }
  const int32_t status = fde_inflate_element(stream->codec, element, on_manifest_item, session);
  if (status != 0 && !session->terminating) codec_failed(session, status);
}

void session_on_received_manifest_end(tecl_session* session, stream_record* stream) {
  if (session->direction != kReceiving || stream->codec == nullptr) {
    SESSION_LOG(session, "Communication error: A manifest terminator for stream %d was received when the stream state was %s\n",
                stream->id, stream_state_name(stream->state));
    session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    return;
  }
  if (fde_inflate_element(stream->codec, nullptr, on_manifest_item, session) != 0) {
    SESSION_LOG(session, "The source files could not be located on the remote agent\n");
    SESSION_REPORT(session, 41029, 0, nullptr);
    session_terminate_transfer(session, COMPLETION_MANIFEST);
  } else {
    const int32_t status = fde_build_disposition(stream->codec, nullptr, session_manifest_buffer, stream);
    if (status == 0) {
      stream_send_element(session, stream->id, ELEMENT_MANIFEST_TERMINATOR, "%s", "");
      // Counted under the lists lock; reported and acted on after it (ending the transfer takes the
      // control lock, which comes first in the lock order).
      std::vector<std::string> missing;
      int32_t found = 0;
      session_lock_lists(session);
      int32_t index = 0;
      for (const request_entry* entry = session->requests.head; entry != nullptr; entry = entry->next, ++index) {
        if (entry->matched != 0)
          ++found;
        else if (index < session->requested_count)  // the named entries come first
          missing.emplace_back(entry->source);
      }
      session_unlock_lists(session);
      if (found == 0) {
        SESSION_LOG(session, "The source files could not be located on the remote agent\n");
        SESSION_REPORT(session, 41029, 0, nullptr);
        session_terminate_transfer(session, COMPLETION_MANIFEST);
      } else {
        for (const std::string& name : missing) {
          SESSION_LOG(session, "The source file '%s' could not be located on the remote agent\n", name.c_str());
          SESSION_REPORT(session, 41028, 0, "filename='%s'", name.c_str());
        }
      }
    } else {
      codec_failed(session, status);
    }
  }
  session_lock_lists(session);
  session_free_request_list(&session->requests);
  session->requested_count = 0;
  session_unlock_lists(session);
  SESSION_LOG(session, "Marking manifest as complete\n");
  session_set_manifest_done(session);
}
