#pragma once
// Target names: what every manifest item is called on the target, the request list of a receiving
// session, collision-free names, parent folders and companion files.
//
// Everything here works over a session_naming record that the session fills from its properties (the
// directory handling mode, strip_target_prefix, target_file_name, subfolder, destination_dir,
// file_collision_handling) and over the request list record, so the rules are testable without a
// session. The session holds its lists lock around the request-list functions; nothing here locks.
//
// Names are engine paths ('\' separators) in 1,024-byte buffers (PATH_BUFFER_SIZE); every result fits
// 1,023 characters.
//
// Safety of received names: a received name, or a name mapped from one (target_file_name and subfolder
// included), that holds a "." or ".." component or that would resolve outside the destination folder
// is refused with 41124 (session_check_received_name): the item fails and nothing is written outside
// the destination. Making parent folders never deletes an entry that is in the way: a non-directory
// where a folder must be fails the item with 30199.
//
// Reports go to the event reporter and trace lines to the log of the callbacks (both optional).

#include <cstdint>

#include "engine/platform/tecl_callbacks.h"
#include "engine/platform/tecl_file_ops.h"
#include "engine/session/manifest_item.h"

enum : int32_t { DIR_MODE_PATH = 0, DIR_MODE_FULL = 1, DIR_MODE_FLAT = 2 };

struct session_naming {
  int32_t dir_handling_mode;        // DIR_MODE_
  const char* strip_target_prefix;  // normalised; null or empty: none
  const char* target_file_name;     // the property as set; null: none
  const char* subfolder;            // the property as set; null: none
  const char* destination_dir;      // receiving side
  int32_t versioning;               // file_collision_handling is "version"
  const tecl_callbacks* log;
  const tecl_file_ops* file_ops;    // stat of targets; null: the file layer's
};

// "full" 1, "flat" 2, anything else 0.
int32_t session_dir_handling_mode(const char* value);

// The target name of path by directory handling mode, target_file_name and subfolder: out, or null
// when the path yields no name.
char* session_manifest_target_name(const session_naming* naming, const char* path, char* out);
// The target name of one walk entry on the sending side (walk_root is the requested path): out, or
// null for a mode without names.
char* session_walk_target_name(const session_naming* naming, const char* walk_root, const char* entry, char* out);

// 1 when a received name is the requested one: equal without regard to case, or equal position by
// position where a space, '"', '*', ':', '<', '>', '?' or '|' of the requested name is '_' in the
// received one.
int32_t session_names_equivalent(const char* received, const char* requested);

struct request_entry {
  request_entry* next;
  int32_t matched;
  char source[1024];
  char target[1024];
  char* unique_name;
};

struct request_list {
  request_entry* head;
  request_entry* tail;
  int32_t count;
};

// Appends an entry for every non-empty entry of files_text (read by prop_next_files_entry). 1, or 0 when
// memory runs out (entries so far stay).
int32_t session_build_request_list(const session_naming* naming, const char* files_text, request_list* list);
void session_append_request(request_list* list, request_entry* entry);
void session_free_request_list(request_list* list);

// Makes the base name of path unique among the matched entries other than `entry`; path receives the
// (base) name, the result is the number used (0 unchanged).
int32_t session_flat_unique_name(request_list* list, request_entry* entry, char* path);

// file_collision_handling "version" for a regular file at path: when another file is there, path and
// the item's target name become "stem (n).ext" with the first n whose entry is free or holds a regular
// file of the item's size and time. The number used (0 unchanged), -1 when memory runs out.
int32_t session_versioned_name(const session_naming* naming, manifest_item* item, char* path);

// 1 when name, received or mapped, may be written at path inside the destination: no "." or ".."
// component and path inside destination_dir. Else 41124 (file='name') and 0.
int32_t session_check_received_name(const session_naming* naming, const char* name, const char* path);

// Creates every missing folder of path up to its last component. 1, or 0 (reported: 41124 for a
// malformed network path, 30199 when a folder cannot be made or a non-directory is in the way).
int32_t session_make_parent_dirs(const session_naming* naming, const char* path);

// The folder part of path (with its last '\'), prefix, then the base name; prefix + path without '\'.
char* path_companion_name(const char* path, const char* prefix, char* out);

constexpr const char* WORK_FILE_PREFIX = "#work_file#";
constexpr const char* CHECKPOINT_FILE_PREFIX = "#chkpt_file#";
