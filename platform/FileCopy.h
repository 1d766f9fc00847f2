#pragma once
// Copying one file's content, and flushing a file system: what folder copies need of the system.
// Every function reports failure as an errno value (0 on success) instead of throwing.
//
// copyFileContents leaves durability to the caller: the copy sits in the system's cache until the
// system writes it back or the caller flushes (flushFileSystem once after many copies costs one flush
// instead of one per file).

#include <string>

namespace platform {

// Creates `to` (which must not exist) with the permission bits of `from` and copies the content of
// `from` into it, in the kernel where the file system allows. A copy that fails removes what it created.
int copyFileContents(const std::string& from, const std::string& to);

// Replaces `to` (a file, a link or nothing) by a copy of `from`: the copy is made under a temporary
// name in the folder of `to` and renamed over it, so `to` is the old file or the whole new one at every
// moment (a running program's file included). A folder at `to` is EISDIR; the temporary copy never
// stays behind.
int replaceWithCopy(const std::string& from, const std::string& to);

// Writes every cached change of the file system that holds `path` to its device and waits for it.
int flushFileSystem(const std::string& path);

}  // namespace platform
