#pragma once
// The session's bandwidth table: the limits that message brokers and the transfer profile have
// asked for, per manager and per source, and the rule that picks the one to apply.
//
// A manager entry holds five source slots. A source is identified by its kind (0 the GUI, 1 another
// command source, 2 a resource broker, 3 the transfer profile) and, for kind 1 only, its name as well;
// a store replaces the slot of the same source or takes the first empty one. Manager entries are
// kept in order of creation and never removed; names are compared exactly.
//
// Selection: within a manager the lowest kind wins (with the kind-3 rule on, a later kind-3 slot
// replaces an earlier one); across managers the lowest positive throttle wins, an equal throttle
// goes to the newer source, and any limit beats "no limit" (0). With the kind-3 rule on a kind-3
// selection gives way to any other manager's choice and never displaces one. Every store and removal
// clears the selection, so it is computed again from all sources at the next select.
//
// Texts longer than their fields are cut (never inside a UTF-8 sequence): manager names to 127 bytes
// and source names to 255.
//
// No lock of its own: the session changes and reads its table under the session control lock. The
// table owns its blocks; a request copy handed out by session_bandwidth_get_selected is the caller's
// to free (free()). The request's layout is what the Transfer SDK copies out of an effective entry.

#include <cstdint>

enum : int32_t {
  BANDWIDTH_SOURCE_SLOTS = 5,
  BANDWIDTH_MANAGER_NAME_SIZE = 132,
  BANDWIDTH_REQUEST_MANAGER_SIZE = 128,
  BANDWIDTH_SOURCE_NAME_SIZE = 256,
  BANDWIDTH_KIND_EMPTY = -1,
};

struct session_bandwidth_source {
  int32_t kind;  // BANDWIDTH_KIND_EMPTY for an empty slot
  char source_name[BANDWIDTH_SOURCE_NAME_SIZE];
  int32_t throttle;  // bytes per second; 0 means no limit
  int64_t time;      // seconds since 1970 when the limit was given
};

struct session_bandwidth_manager {
  int32_t manager_type;  // 1 when the session's own manager is known and is another one
  char manager_name[BANDWIDTH_MANAGER_NAME_SIZE];
  session_bandwidth_source sources[BANDWIDTH_SOURCE_SLOTS];
};

// One heap block: the count, then the entries.
struct session_bandwidth_entries {
  int32_t count;
  session_bandwidth_manager managers[1];
};

struct session_bandwidth_table {
  char* name;
  int32_t kind3_rule;
  session_bandwidth_source* selected;  // into entries; null after every store and removal
  session_bandwidth_entries* entries;  // null until the first store
};

struct session_bandwidth_request {
  int32_t manager_type;
  char manager_name[BANDWIDTH_REQUEST_MANAGER_SIZE];
  int32_t kind;
  char source_name[BANDWIDTH_SOURCE_NAME_SIZE];
  int32_t throttle;
  int64_t time;
};

session_bandwidth_table* session_bandwidth_table_create(const char* name, int32_t kind3_rule);
void session_bandwidth_table_free(session_bandwidth_table* table);

// Fills a request, cutting the names to their fields.
void session_bandwidth_request_fill(session_bandwidth_request* request, int32_t manager_type, const char* manager_name,
                                    int32_t kind, const char* source_name, int32_t throttle, int64_t time);

// 1 stored, 0 no free slot (or no table, no memory).
int32_t session_bandwidth_set(session_bandwidth_table* table, const session_bandwidth_request* request);
// 1 removed, 0 not found.
int32_t session_bandwidth_remove(session_bandwidth_table* table, const session_bandwidth_request* request);
// Stores the selection; 1, or 0 without a table or without entries.
int32_t session_bandwidth_select(session_bandwidth_table* table);
// A new copy of the selected source with its manager's type and name, or null (no selection, no memory).
session_bandwidth_request* session_bandwidth_get_selected(const session_bandwidth_table* table);
// The kind of a command type code: the code for 0 to 3, else -1.
int32_t session_bandwidth_kind(int32_t command_type_code);
