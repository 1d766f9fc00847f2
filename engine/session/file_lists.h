#pragma once
// The session's item lists as records of their own, the per-file report, the slim copies kept on the
// restart list, and the totals of a finished attempt.
//
// A manifest_list is a chain through the items' `next` with head, tail and count; every function here
// works on the lists it is given and takes no lock: the session holds its lists lock (and its stats
// lock for the totals) around them. Items on a list belong to it; moving an item moves its ownership.
//
// Report entries: one per item, with the item's state, checkpoint offset, byte counts, size (fraction
// dropped), modification time, type ('F' regular file, 'D' directory, 'L' symbolic link, 0 otherwise)
// and its path normalised with every '\' turned into '/'. An entry whose memory cannot be had is left
// out; nothing is reported.
//
// Totals (tecl_stats_finalize): the file and directory counters and byte totals are set from a list of
// final items: every directory counts as to transfer and skipped; a file counts its size into the total
// and as transferred (state 10, or 11 and 16 when an earlier attempt already finished it), skipped
// (11 and 16 otherwise) or failed (any other state). Sizes add as unsigned 64-bit numbers.

#include <cstdint>

#include "engine/api/tecl_session_stats.h"
#include "engine/platform/tecl_callbacks.h"
#include "engine/session/manifest_item.h"

struct manifest_list {
  manifest_item* head;
  manifest_item* tail;
  int32_t count;
};

struct file_report_entry {
  file_report_entry* next;
  uint8_t state;
  double checkpoint_offset;
  uint64_t bytes_transferred;
  uint64_t bytes_skipped;
  double size;
  char* path;
  char type;
  uint64_t modify_time;
};

struct file_report_list {
  file_report_entry* head;
  file_report_entry* tail;
  int32_t count;
};

void manifest_list_append(manifest_list* list, manifest_item* item);
// Removes and returns the first item with that sequence, or null.
manifest_item* manifest_list_take(manifest_list* list, uint32_t sequence);
// Frees every item and empties the list.
void manifest_list_free(manifest_list* list);

// 1 for the states whose items the restart list keeps as slim copies (10, 11, 12, 16).
int32_t item_is_finished(uint8_t state);
// A copy keeping state, sequence, checkpoint offset, byte counts and name, size, mode and modification
// time; null when memory runs out.
manifest_item* manifest_item_slim_copy(const manifest_item* item);
// Moves every item of from onto restart (finished ones as slim copies, the originals freed); returns
// the number of items taken (the session adds it to its files-failed counter). An item whose copy
// cannot be made is dropped. from is left empty.
int32_t manifest_list_move_to_restart(manifest_list* from, manifest_list* restart);

// Appends one report entry per item of the chain.
void file_report_append(file_report_list* report, const manifest_item* items);
void file_report_free(file_report_list* report);
