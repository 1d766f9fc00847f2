/*
 * Keeps items on singly linked lists and derives the per-file report and the final totals from
 * them. Append and take maintain head, tail and count together, and the restart move builds on
 * append. Finished items are replaced by slim copies on their way to the restart list, while
 * others move over as they are. Reports copy what they need, so they stay valid after the items
 * are freed. The totals read the items without changing them.
 */
#include "engine/session/file_lists.h"

#include <cstdlib>
#include <cstring>

#include "engine/api/tecl_session.h"
#include "engine/platform/path_normalize.h"

// The item must not be on another list: its next pointer is overwritten, which would cut off
// whatever followed it there.
void manifest_list_append(manifest_list* list, manifest_item* item) {
  item->next = nullptr;
  if (list->tail != nullptr) {
    list->tail->next = item;
  } else {
    list->head = item;
  }
  list->tail = item;
  ++list->count;
}

manifest_item* manifest_list_take(manifest_list* list, uint32_t sequence) {
  manifest_item* previous = nullptr;
  for (manifest_item* item = list->head; item != nullptr; previous = item, item = item->next) {
    if (item->sequence != sequence) continue;
    if (previous != nullptr) {
      previous->next = item->next;
    } else {
      list->head = item->next;
    }
    // Taking 7 from 5, 6, 7 makes 6 the tail. For a sole item previous is null, so head and tail
    // both become null.
    if (list->tail == item) list->tail = previous;
    item->next = nullptr;
    --list->count;
    return item;
  }
  return nullptr;
}

void manifest_list_free(manifest_list* list) {
  tecl_file_list_free(list->head);
  list->head = list->tail = nullptr;
  list->count = 0;
}

int32_t item_is_finished(uint8_t state) {
  return state == ITEM_TRANSFERRED || state == ITEM_SKIPPED || state == ITEM_SKIPPED_ERROR ||
                 state == ITEM_SKIPPED_FINAL
             ? 1
             : 0;
}

// Fields not copied here keep what manifest_item_alloc gave them, so anything a restart needs from
// a finished item has to be added here. The name is duplicated, which lets the original be freed
// independently.
manifest_item* manifest_item_slim_copy(const manifest_item* item) {
  manifest_item* copy = manifest_item_alloc();
  if (copy == nullptr) return nullptr;
  copy->state = item->state;
  copy->sequence = item->sequence;
  copy->checkpoint_offset = item->checkpoint_offset;
  copy->bytes_transferred = item->bytes_transferred;
  copy->bytes_skipped = item->bytes_skipped;
  if (const item_attributes* a = item->attributes) {
    copy->attributes->size = a->size;
    copy->attributes->mode = a->mode;
    copy->attributes->modify_time = a->modify_time;
    if (a->name != nullptr && manifest_item_set_text(&copy->attributes->name, a->name) != 0) {
      manifest_item_free(copy);
      return nullptr;
    }
  }
  return copy;
}

int32_t manifest_list_move_to_restart(manifest_list* from, manifest_list* restart) {
  int32_t taken = 0;
  manifest_item* item = from->head;
  // The source is emptied first; from here on the chain is reachable only through the local
  // pointer.
  from->head = from->tail = nullptr;
  from->count = 0;
  while (item != nullptr) {
    // Read before the item is freed or appended, since append clears its next pointer.
    manifest_item* next = item->next;
    // Counts items taken, not items kept: with three items and one failed copy the result is 3
    // while restart gains 2.
    ++taken;
    if (item_is_finished(item->state)) {
      manifest_item* copy = manifest_item_slim_copy(item);
      manifest_item_free(item);
      item = copy;
    }
    if (item != nullptr) manifest_list_append(restart, item);
    item = next;
  }
  return taken;
}

void file_report_append(file_report_list* report, const manifest_item* items) {
  for (const manifest_item* item = items; item != nullptr; item = item->next) {
    auto* entry = static_cast<file_report_entry*>(calloc(1, sizeof(file_report_entry)));
    // Running out of memory drops this entry only; the loop goes on, so the report's count can be
    // lower than the number of items.
    if (entry == nullptr) continue;
    const item_attributes* a = item->attributes;
    // Starts empty, so an item without a name is still reported, with an empty path.
    char path[PATH_BUFFER_SIZE] = "";
    if (a != nullptr && a->name != nullptr) path_normalize_ex(a->name, path, 1, 1);
    for (char* c = path; *c != '\0'; ++c) {
      if (*c == '\\') *c = '/';
    }
    entry->path = strdup(path);
    if (entry->path == nullptr) {
      free(entry);
      continue;
    }
    entry->state = item->state;
    entry->checkpoint_offset = item->checkpoint_offset;
    entry->bytes_transferred = item->bytes_transferred;
    entry->bytes_skipped = item->bytes_skipped;
    if (a != nullptr) {
      entry->size = a->size > 0 ? static_cast<double>(static_cast<uint64_t>(a->size)) : 0;
      entry->modify_time = a->modify_time;
      switch (a->mode & ITEM_MODE_TYPE) {
        case ITEM_MODE_FILE: entry->type = 'F'; break;
        case ITEM_MODE_DIR: entry->type = 'D'; break;
        case ITEM_MODE_LINK: entry->type = 'L'; break;
        default: entry->type = 0; break;
      }
    }
    if (report->tail != nullptr) {
      report->tail->next = entry;
    } else {
      report->head = entry;
    }
    report->tail = entry;
    ++report->count;
  }
}

void file_report_free(file_report_list* report) {
  file_report_entry* entry = report->head;
  while (entry != nullptr) {
    // Saved first, because the entry is gone after the free.
    file_report_entry* next = entry->next;
    free(entry->path);
    free(entry);
    entry = next;
  }
  report->head = report->tail = nullptr;
  report->count = 0;
}

namespace {

// Guards the conversion, which C++ leaves undefined for values out of range: negative sizes and
// NaN give 0, and 2 to the power 64 or more gives UINT64_MAX.
uint64_t size_of(const item_attributes* a) {
  if (a == nullptr || !(a->size > 0)) return 0;
  if (a->size >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(a->size);
}

}  // namespace

void tecl_stats_finalize(tecl_session_stats* stats, manifest_item* list, const tecl_callbacks* callbacks) {
  if (stats == nullptr) return;
  if (callbacks != nullptr && callbacks->log.function != nullptr)
    callbacks->log.function(callbacks->log.user_data, "%s", "Finalizing stats\n");
  uint64_t total = 0;
  uint64_t skipped = 0;
  uint64_t completed = 0;
  // Counters start again from zero, so a second run over the same list gives the same figures and
  // does not add to them.
  stats->files_to_transfer = stats->files_transferred = stats->files_skipped = stats->files_skipped_error = 0;
  stats->dirs_to_transfer = stats->dirs_transferred = stats->dirs_skipped = stats->dirs_skipped_error = 0;
  stats->dirs_failed = stats->files_failed = stats->files_missing = 0;
  for (const manifest_item* item = list; item != nullptr; item = item->next) {
    const item_attributes* a = item->attributes;
    // An item without attributes has type 0 and is counted as a file of size 0.
    const uint16_t type = a != nullptr ? (a->mode & ITEM_MODE_TYPE) : 0;
    if (type == ITEM_MODE_DIR) {
      ++stats->dirs_to_transfer;
      ++stats->dirs_skipped;
      continue;
    }
    ++stats->files_to_transfer;
    const uint64_t size = size_of(a);
    total += size;
    // Example: 100 bytes transferred, 50 skipped with one previous attempt and 30 skipped with
    // none give two files transferred with 150 bytes, one skipped with 30, and a total of 180.
    const bool earlier = item->previous_attempts > 0;
    if (item->state == ITEM_TRANSFERRED ||
        ((item->state == ITEM_SKIPPED || item->state == ITEM_SKIPPED_FINAL) && earlier)) {
      ++stats->files_transferred;
      completed += size;
    } else if (item->state == ITEM_SKIPPED || item->state == ITEM_SKIPPED_FINAL) {
      ++stats->files_skipped;
      skipped += size;
    } else {
      // The size of a failed file is already in the total but in neither of the other sums, so
      // those two can add up to less than the total.
      ++stats->files_failed;
    }
  }
  stats->tb = static_cast<int64_t>(total);
  stats->skipped = static_cast<int64_t>(skipped);
  stats->total_transferred = static_cast<int64_t>(completed);
}
