#pragma once
// The two steps of every whole-file replacement that must survive a crash: the new content written
// out and flushed to disk before the file is renamed or linked into place, and the folder flushed
// after it, so that the new name is on disk too. Neither throws.

#include <cstddef>
#include <string>

namespace platform {

// Writes all `length` bytes to `fd` (again after an interruption or a short write); 0, or the errno of
// the failing write (EIO when a write wrote nothing). Leaves `fd` open.
int writeAll(int fd, const void* data, std::size_t length);

// writeAll, then the file flushed to disk; 0, or the errno of the failing step. Leaves `fd` open.
int writeAllAndSync(int fd, const void* data, std::size_t length);

// Flushes the folder's entries to disk ("" is the current folder); a failure is ignored, as it does
// not undo the rename or link made in it.
void syncFolder(const std::string& folder);

}  // namespace platform
