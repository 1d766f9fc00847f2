#pragma once
// Share-deny modes of the file layer, kept as advisory open-file-description locks (F_OFD_SETLK).
//
// Windows refuses an open whose access another open denies, or that denies an access another open
// has. Here every engine open marks what it does in one of four lock ranges far beyond any file's end
// (so they never meet locks on content): it reads, it writes, it denies reading, it denies writing.
// An open then looks for marks of other opens that conflict with its own (F_OFD_GETLK) and, finding
// one, takes its marks back and fails as a sharing violation. Marking before looking means two opens
// racing each other can both fail, never both succeed. A readable descriptor marks with a shared lock
// on the range's first byte; a write-only one (which may only hold exclusive locks) with an exclusive
// lock on a free byte further in. The marks go with the open file description: closing the last
// descriptor of it ends them, also when the process dies.
//
// Only cooperating lockers see each other: engine opens in any process, and anyone else who takes
// locks in these ranges. Where the file system has no such locks the marks are skipped and every
// share mode is granted.
//
// Internal to the file layer. Safe on any thread.

#include <cstdint>

// Marks fd (open with access 0 read, 1 write, 2 both; readable/writable as the descriptor allows) with
// its access and the deny bits of flags (FS_O_DENY_READ, FS_O_DENY_WRITE), then checks for conflicts.
// 0, or 170 (busy) with no mark left behind.
int32_t fs_share_acquire(int fd, int32_t access, int32_t flags);

// Whether an open with this access and these deny bits would conflict with another open of the file
// that fd is open on, without marking: 0 free, 170 busy.
int32_t fs_share_check(int fd, int32_t access, int32_t flags);
