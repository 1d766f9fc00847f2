/*
 * Fills a file-operations table with thin adapters that drop the context argument, forward to the
 * fs_ calls and return their results unchanged. The open entry is variadic, so it has to fetch the
 * optional permission mode itself before forwarding.
 */
#include "engine/platform/tecl_file_ops.h"

#include <cstdarg>

#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"

namespace {

int32_t default_read(void*, int32_t fd, void* buffer, int32_t length) { return fs_read(fd, buffer, length); }
int32_t default_write(void*, int32_t fd, const void* buffer, int32_t length) { return fs_write(fd, buffer, length); }
int32_t default_stat(void*, const char* path, fs_stat_record* record) { return fs_stat(path, record); }
int32_t default_truncate(void*, int32_t fd, double size) { return fs_truncate(fd, size); }
int32_t default_close(void*, int32_t fd) { return fs_close(fd); }
double default_seek(void*, int32_t fd, double offset, EVP_MD_CTX* digest) { return fs_seek(fd, offset, digest); }

}  // namespace

int32_t fs_ops_default_open(void*, const char* path, int32_t flags, ...) {
  // Without FS_O_CREAT the caller passes no mode, and reading an argument that was not passed is
  // undefined, so the list is left alone.
  if (!(flags & FS_O_CREAT)) return fs_open(path, flags);
  va_list args;
  va_start(args, flags);
  const int32_t mode = va_arg(args, int32_t);
  va_end(args);
  return fs_open(path, flags, mode);
}

void session_default_file_ops(tecl_file_ops* table, void* context) {
  if (!table) return;
  table->context = context;
  table->open = fs_ops_default_open;
  table->read = default_read;
  table->write = default_write;
  table->stat = default_stat;
  table->truncate = default_truncate;
  table->close = default_close;
  table->seek = default_seek;
}
