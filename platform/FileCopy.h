#pragma once
// Copying one file's content: what folder copies need of the system. Every function reports failure
// as an errno value (0 on success) instead of throwing.
//
// Each copy is flushed to disk before it is closed: it is durable once the call returns, and only
// what the call wrote is flushed (never the whole file system, which would wait for every other
// program's pending writes). The folder entry of a new name is the caller's to flush, except for
// replaceWithCopy, which flushes the folder after its rename.

#include <string>

namespace platform {

// Creates `to` (which must not exist) with the permission bits of `from` and copies the content of
// `from` into it, in the kernel where the file system allows, and flushes it to disk. A copy that fails
// removes what it created.
int copyFileContents(const std::string& from, const std::string& to);

// Creates `to` as a copy of `from` that appears whole or not at all: the copy is made under a temporary
// name in the folder of `to` (".<name>.copy-<pid>-<count>"), flushed, and linked to `to`, which must not
// exist (EEXIST: nothing is overwritten); the folder is flushed after. The temporary copy never stays
// behind, unless the process is killed (platform::removeStoreLeftovers removes it then).
int copyIntoPlace(const std::string& from, const std::string& to);

// Replaces `to` (a file, a link or nothing) by a copy of `from`: the copy is made under a temporary
// name in the folder of `to` and renamed over it, so `to` is the old file or the whole new one at every
// moment (a running program's file included), and after a crash too: the copy is on disk before the
// rename, and the folder is flushed after it. A folder at `to` is EISDIR; the temporary copy never
// stays behind.
int replaceWithCopy(const std::string& from, const std::string& to);

}  // namespace platform
