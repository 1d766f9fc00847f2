#include "engine/platform/fs_stream_modes.h"

#include "engine/platform/err_code.h"
#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_error.h"
#include "engine/platform/fs_flags.h"

int32_t fs_set_privileges(int32_t mask, int32_t enable) {
  const int32_t all = FS_PRIV_BACKUP | FS_PRIV_RESTORE | FS_PRIV_SECURITY;
  if ((mask & all) == 0 || !enable) return 1;  // nothing to change: none is ever enabled
  err_set_last(ERR_WIN_CALL_NOT_IMPLEMENTED, ERR_KIND_WINDOWS);
  err_set_last(err_from_windows(ERR_WIN_CALL_NOT_IMPLEMENTED), ERR_KIND_RUNTIME);
  return 0;
}

int32_t fs_stream_mode_check(int32_t flags) {
  const bool read_stream = flags & FS_O_READ_STREAM;
  const bool write_stream = flags & FS_O_WRITE_STREAM;
  if (read_stream && write_stream) return ERR_RT_EINVAL;
  if ((flags & FS_O_RAW) && !read_stream && !write_stream) return ERR_RT_EINVAL;
  if (!read_stream && !write_stream && !(flags & FS_O_BACKUP_SEMANTICS)) return 0;
  // Backup semantics: reading needs the backup privilege, writing the restore privilege.
  const int32_t access = flags & FS_O_ACCMODE;
  int32_t privileges = 0;
  if (access != FS_O_WRONLY) privileges |= FS_PRIV_BACKUP;
  if (access != FS_O_RDONLY) privileges |= FS_PRIV_RESTORE;
  if (!fs_set_privileges(privileges, 1)) return err_number(err_get_last(ERR_KIND_RUNTIME));
  return ERR_RT_ENOSYS;  // the stream formats themselves do not exist here
}
