/*
 * Keeps the throttle requests of a session in one growing block of manager entries and works out
 * which request applies. A store or removal looks the manager up by name, then the slot by source,
 * and drops the earlier selection. The select step scans the slots afresh and leaves a pointer to
 * the winner in the table, and the getter turns that pointer into a copy for the caller. A select
 * must therefore run between a change and the getter, which otherwise returns null.
 */
#include "engine/session/session_bandwidth.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Copies src into dst[size], cut to size - 1 bytes without splitting a UTF-8 sequence.
void copy_cut(char* dst, size_t size, const char* src) {
  if (src == nullptr) src = "";
  size_t n = strlen(src);
  if (n >= size) {
    // Backs up while the first byte left out is a continuation byte. With size 4 and "abé" (61 62
    // C3 A9), n goes from 4 to 3, then to 2 because src[3] is A9, and "ab" is stored.
    n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) --n;
  }
  memcpy(dst, src, n);
  dst[n] = '\0';
}

size_t entries_size(int32_t count) {
  // The struct declares one manager, so the size is built from the offset of the array: a block
  // for count entries holds exactly the header and count managers.
  return offsetof(session_bandwidth_entries, managers) + sizeof(session_bandwidth_manager) * static_cast<size_t>(count);
}

session_bandwidth_manager* find_manager(session_bandwidth_table* table, const char* name) {
  if (table->entries == nullptr) return nullptr;
  // The pointer returned points into the entries block, so it is valid only until the next realloc
  // in session_bandwidth_set.
  for (int32_t i = 0; i < table->entries->count; ++i)
    if (strcmp(table->entries->managers[i].manager_name, name) == 0) return &table->entries->managers[i];
  return nullptr;
}

// The slot of the request's source: the same kind, and for kind 1 the same name.
session_bandwidth_source* find_source(session_bandwidth_manager* manager, const session_bandwidth_request* request) {
  for (session_bandwidth_source& source : manager->sources) {
    if (source.kind == BANDWIDTH_KIND_EMPTY || source.kind != request->kind) continue;
    // Kinds other than 1 ignore the name, so a new name under the same kind overwrites the old
    // slot. A manager holding kinds 0, 2 and 3 has two slots left for named sources.
    if (request->kind == 1 && strcmp(source.source_name, request->source_name) != 0) continue;
    return &source;
  }
  return nullptr;
}

void empty_slot(session_bandwidth_source* source) {
  memset(source, 0, sizeof *source);
  // Zero is a real kind (the GUI), so clearing the memory alone would not mark the slot empty.
  source->kind = BANDWIDTH_KIND_EMPTY;
}

// a wins over b: the same limit given later, a lower limit, or any limit against none.
bool wins(const session_bandwidth_source* a, const session_bandwidth_source* b) {
  // Against 800, 500 wins by the second test; against 0 it wins by the third. 0 never wins against
  // 500. With equal throttle and equal time a does not win, so the source already held stays.
  return (a->throttle == b->throttle && a->time > b->time) || (a->throttle > 0 && a->throttle < b->throttle) ||
         (a->throttle > b->throttle && b->throttle == 0);
}

}  // namespace

session_bandwidth_table* session_bandwidth_table_create(const char* name, int32_t kind3_rule) {
  auto* table = static_cast<session_bandwidth_table*>(calloc(1, sizeof(session_bandwidth_table)));
  if (table == nullptr) return nullptr;
  table->name = strdup(name != nullptr ? name : "");
  if (table->name == nullptr) {
    free(table);
    return nullptr;
  }
  table->kind3_rule = kind3_rule;
  return table;
}

void session_bandwidth_table_free(session_bandwidth_table* table) {
  if (table == nullptr) return;
  free(table->entries);
  free(table->name);
  free(table);
}

void session_bandwidth_request_fill(session_bandwidth_request* request, int32_t manager_type, const char* manager_name,
                                    int32_t kind, const char* source_name, int32_t throttle, int64_t time) {
  memset(request, 0, sizeof *request);
  request->manager_type = manager_type;
  copy_cut(request->manager_name, sizeof request->manager_name, manager_name);
  request->kind = kind;
  copy_cut(request->source_name, sizeof request->source_name, source_name);
  request->throttle = throttle;
  request->time = time;
}

int32_t session_bandwidth_set(session_bandwidth_table* table, const session_bandwidth_request* request) {
  if (table == nullptr || request == nullptr) return 0;
  // Cleared first because the realloc below may move the block that it points into.
  table->selected = nullptr;
  char name[BANDWIDTH_REQUEST_MANAGER_SIZE];
  copy_cut(name, sizeof name, request->manager_name);
  session_bandwidth_manager* manager = find_manager(table, name);
  if (manager == nullptr) {
    const int32_t count = table->entries != nullptr ? table->entries->count : 0;
    // On failure the old block is untouched and still belongs to the table. With two entries the
    // block grows to three and the new one is managers[2].
    auto* grown = static_cast<session_bandwidth_entries*>(realloc(table->entries, entries_size(count + 1)));
    if (grown == nullptr) return 0;
    table->entries = grown;
    grown->count = count + 1;
    manager = &grown->managers[count];
    memset(manager, 0, sizeof *manager);
    // The type comes from the request that creates the entry; later stores under the same name
    // leave it as it is.
    manager->manager_type = request->manager_type;
    copy_cut(manager->manager_name, sizeof manager->manager_name, name);
    for (session_bandwidth_source& source : manager->sources) empty_slot(&source);
  }
  session_bandwidth_source* slot = find_source(manager, request);
  for (int32_t i = 0; slot == nullptr && i < BANDWIDTH_SOURCE_SLOTS; ++i)
    if (manager->sources[i].kind == BANDWIDTH_KIND_EMPTY) slot = &manager->sources[i];
  if (slot == nullptr) return 0;
  slot->kind = request->kind;
  copy_cut(slot->source_name, sizeof slot->source_name, request->source_name);
  slot->throttle = request->throttle;
  slot->time = request->time;
  return 1;
}

int32_t session_bandwidth_remove(session_bandwidth_table* table, const session_bandwidth_request* request) {
  if (table == nullptr || request == nullptr) return 0;
  table->selected = nullptr;
  char name[BANDWIDTH_REQUEST_MANAGER_SIZE];
  copy_cut(name, sizeof name, request->manager_name);
  session_bandwidth_manager* manager = find_manager(table, name);
  session_bandwidth_source* slot = manager != nullptr ? find_source(manager, request) : nullptr;
  if (slot == nullptr) return 0;
  // The manager entry stays even when its last slot empties; the select step skips such an entry.
  empty_slot(slot);
  return 1;
}

int32_t session_bandwidth_select(session_bandwidth_table* table) {
  if (table == nullptr || table->entries == nullptr) return 0;
  session_bandwidth_source* selection = table->selected;
  const bool rule = table->kind3_rule != 0;
  for (int32_t m = 0; m < table->entries->count; ++m) {
    session_bandwidth_manager& manager = table->entries->managers[m];
    session_bandwidth_source* best = nullptr;
    for (session_bandwidth_source& source : manager.sources) {
      if (source.kind == BANDWIDTH_KIND_EMPTY) continue;
      // The kind decides before the throttle: within one manager, kind 0 at 900 beats kind 1 at
      // 100.
      if (best == nullptr || source.kind < best->kind) {
        best = &source;
      } else if (source.kind == best->kind) {
        if ((rule && source.kind == 3) || wins(&source, best)) best = &source;
      }
    }
    if (best == nullptr) continue;
    if (selection == nullptr) {
      selection = best;
    } else if (rule && selection->kind == 3) {
      // With the rule on, a kind-3 selection of 100 gives way to another manager's kind-1 limit of
      // 800, although 800 is higher. A later kind-3 choice replaces it as well.
      selection = best;
    } else if (rule && best->kind == 3) {
      // A transfer profile's limit never displaces a broker's.
    } else if (wins(best, selection)) {
      selection = best;
    }
  }
  table->selected = selection;
  // Still 1 when every slot is empty and the selection is null, so callers must check what
  // session_bandwidth_get_selected returns.
  return 1;
}

session_bandwidth_request* session_bandwidth_get_selected(const session_bandwidth_table* table) {
  if (table == nullptr || table->selected == nullptr || table->entries == nullptr) return nullptr;
  // A slot has no link back to its manager, so the slot's address is searched for to find the
  // manager's type and name.
  for (int32_t m = 0; m < table->entries->count; ++m) {
    const session_bandwidth_manager& manager = table->entries->managers[m];
    for (const session_bandwidth_source& source : manager.sources) {
      if (&source != table->selected) continue;
      auto* copy = static_cast<session_bandwidth_request*>(malloc(sizeof(session_bandwidth_request)));
      if (copy == nullptr) return nullptr;
      session_bandwidth_request_fill(copy, manager.manager_type, manager.manager_name, source.kind, source.source_name,
                                     source.throttle, source.time);
      return copy;
    }
  }
  return nullptr;
}

// The -1 equals BANDWIDTH_KIND_EMPTY, so a caller must replace it with a real kind before storing;
// a slot stored with it would count as empty.
int32_t session_bandwidth_kind(int32_t command_type_code) {
  return command_type_code >= 0 && command_type_code <= 3 ? command_type_code : -1;
}
