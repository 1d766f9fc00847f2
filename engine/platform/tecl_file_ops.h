#pragma once
// The file-operations table: the only way the engine reaches the content of transferred files.
//
// Each session holds one table. A new session gets the default table (session_default_file_ops), whose
// entries are the file layer's own operations; the Transfer SDK may install its own table before the
// first connection attempt (tecl_session_set_file_ops), whose entries end in the same operations
// after its filters (encryption). The engine's private files (checkpoints, leftover work files, the
// local host list) use the fs_ operations directly.
//
// Every entry takes the table's context first; the default entries ignore it. Results follow the
// file layer (fs_file.h, fs_stat.h): -1 (seek: -1.0) on failure with the runtime-library last error.
//
//   context   opaque pointer of the table's owner
//   open      (ctx, UTF-8 path, engine open flags, [permission mode: only with FS_O_CREAT]) → descriptor
//             (0 or more) or -1
//   read      (ctx, descriptor, buffer, length) → bytes read, 0 at the end of the data, or -1
//   write     (ctx, descriptor, buffer, length) → bytes written, or -1
//   stat      (ctx, UTF-8 path, record to fill) → 0 or -1; links are followed
//   truncate  (ctx, descriptor, new size) → 0 or -1; the position moves to the size
//   close     (ctx, descriptor) → 0 or -1
//   seek      (ctx, descriptor, absolute offset, digest context or null) → new offset or -1.0; with a
//             digest context the bytes read on the way are fed to it (fs_seek)
//
// A table is plain data: copy it freely; the functions it names must outlive every copy.

#include <openssl/types.h>

#include <cstdint>

#include "engine/platform/fs_stat.h"

struct tecl_file_ops {
  void* context;
  int32_t (*open)(void* context, const char* path, int32_t flags, ...);
  int32_t (*read)(void* context, int32_t fd, void* buffer, int32_t length);
  int32_t (*write)(void* context, int32_t fd, const void* buffer, int32_t length);
  int32_t (*stat)(void* context, const char* path, fs_stat_record* record);
  int32_t (*truncate)(void* context, int32_t fd, double size);
  int32_t (*close)(void* context, int32_t fd);
  double (*seek)(void* context, int32_t fd, double offset, EVP_MD_CTX* digest);
};

// Fills table with context and the default entries (the fs_ operations).
void session_default_file_ops(tecl_file_ops* table, void* context);

// The default open entry: fs_open, passing the permission mode only when FS_O_CREAT is set.
int32_t fs_ops_default_open(void* context, const char* path, int32_t flags, ...);
