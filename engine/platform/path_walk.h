#pragma once
// The directory walk that enumerates a source tree.
//
// path_walk(directory, pattern, recurse, callback, user) calls callback(user, entry path, status) for
// every entry of directory whose name matches pattern (path_match.h), except "." and "..". An entry's
// path is the directory as given, '\' and the name (no second separator when the directory already
// ends in one); its status is the entry's own (fs_lstat: a link is described as a link), and an entry
// whose status cannot be read is left out. Entries come in byte order of their names.
//
// Without recurse only the directory's own entries are reported. With recurse, files (and every
// other entry that is not a directory) come first; then, for each subdirectory, the walk descends
// into it with the same pattern and afterwards reports the subdirectory itself when its name
// matches. So files come before subdirectories and a directory after its contents. A subdirectory is
// descended into whether or not its name matches.
//
// Links: a symbolic link to a directory counts as a subdirectory (its status has the directory
// attribute and the link type). The walk enters it only when what it leads to lies inside the tree
// that was asked for (the real path of the top directory) and is not a directory the walk is already
// inside; a link out of the tree, and a link back to an enclosing directory (a cycle), is reported but
// not entered. A directory that changes between listing and entering counts as one that cannot be
// listed.
//
// Results: 1 when everything was walked; 0 when a callback returned 0 (the walk stops at once), when
// the top directory cannot be listed (no callback is made), when a subdirectory cannot be listed, or
// when an entry path would exceed 1023 UTF-16 units (38). Failures other than a callback's leave the
// runtime-library last error.
//
// The walk runs on the caller's thread, keeps its state on the heap (deep trees do not deepen the
// stack) and holds no descriptor open while it calls back. Safe on any thread.

#include <cstdint>

#include "engine/platform/fs_stat.h"

// Non-zero to go on, 0 to stop the walk.
using path_walk_callback = int32_t (*)(void* user, const char* path, const fs_stat_record* status);
using path_walk_callback_w = int32_t (*)(void* user, const char16_t* path, const fs_stat_record* status);

// UTF-8 directory and pattern; the callback gets UTF-8 entry paths.
int32_t path_walk(const char* directory, const char* pattern, int32_t recurse, path_walk_callback callback,
                  void* user);
// The worker, on UTF-16 text.
int32_t path_walk_w(const char16_t* directory, const char16_t* pattern, int32_t recurse,
                    path_walk_callback_w callback, void* user);
