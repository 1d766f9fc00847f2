#pragma once
// The backup-stream and raw encrypted-file modes of the file layer.
//
// On Windows these open modes read or write a file as one stream: the backup stream (the file with its
// security data and alternate data streams) or the raw encrypted form of a file that the file system
// encrypts, with the backup and restore privileges enabled for the open. Linux has neither format nor
// those privileges, and nothing in the engine opens a file this way. So the flags are still checked
// as designed, and a valid request then fails with 40, the engine's "not implemented" number
// (ERR_RT_ENOSYS, what Windows' ERROR_CALL_NOT_IMPLEMENTED becomes): never a plain open in disguise.
//
// Flag rules (FS_O_ in fs_flags.h): both stream bits together, or the raw bit without a stream bit,
// are invalid (22). Either stream bit implies backup semantics; backup semantics, asked for directly or
// implied, needs the privileges, which cannot be enabled here (40).
//
// Safe on any thread: nothing is kept.

#include <cstdint>

// Privilege bits of fs_set_privileges.
enum : int32_t {
  FS_PRIV_BACKUP = 1,
  FS_PRIV_RESTORE = 2,
  FS_PRIV_SECURITY = 4,
};

// Enables or disables the privileges of mask for the process: 1 when every bit of mask is then in the
// wanted state, 0 on failure. None is ever enabled here, so disabling succeeds at once and enabling
// fails with the runtime-library error 40 and the Windows-kind error 120 (call not implemented).
int32_t fs_set_privileges(int32_t mask, int32_t enable);

// 0 when the open flags are valid and ask for no stream mode; else the error number of the open:
// 22 for an invalid stream-bit combination, 40 for a valid stream or backup-semantics request.
int32_t fs_stream_mode_check(int32_t flags);
