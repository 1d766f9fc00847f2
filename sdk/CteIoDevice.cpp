// ZdxCteIoDevice: the engine's file layer, unchanged.

#include "sdk/CteIoDevice.h"

#include "engine/platform/fs_file.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/fs_stat.h"

// Hands each operation to the matching fs_ function of the engine's file layer and returns its
// result as is, keeping no state between calls; only open chooses between two call forms.
int32_t ZdxCteIoDevice::open(const char* path, int32_t flags, int32_t mode) {
  // The mode is passed on only with the create bit; otherwise it is dropped.
  if ((flags & FS_O_CREAT) != 0) return fs_open(path, flags, mode);
  return fs_open(path, flags);
}

int32_t ZdxCteIoDevice::read(int32_t fd, void* buffer, int32_t count) { return fs_read(fd, buffer, count); }

int32_t ZdxCteIoDevice::write(int32_t fd, const void* buffer, int32_t count) { return fs_write(fd, buffer, count); }

int32_t ZdxCteIoDevice::stat(const char* path, fs_stat_record* record) { return fs_stat(path, record); }

int32_t ZdxCteIoDevice::truncate(int32_t fd, double size) { return fs_truncate(fd, size); }

int32_t ZdxCteIoDevice::close(int32_t fd) { return fs_close(fd); }

double ZdxCteIoDevice::seek(int32_t fd, double offset, EVP_MD_CTX* digest) { return fs_seek(fd, offset, digest); }
