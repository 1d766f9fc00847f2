/*
 * Maps Windows attribute bits onto a Linux file's type, owner write bit and one extended
 * attribute. Reading merges the three sources; writing splits the value again, with read-only
 * going to chmod and the rest to the extended attribute as hexadecimal text. The order of those
 * two writes depends on whether the file is becoming read-only.
 */
#include "engine/platform/fs_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/platform/fs_error.h"
#include "engine/platform/fs_flags.h"

const char FS_ATTR_XATTR[] = "user.tessarin.attributes";

namespace {

// Read-only is left out because the mode already holds it; a second copy could disagree after a
// plain chmod.
constexpr uint32_t kStoredBits = FS_ATTR_SETTABLE & ~static_cast<uint32_t>(FS_ATTR_READONLY);

// The file system keeps no user extended attributes (or none on this kind of object).
bool no_xattr_support(int error) { return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM; }

uint32_t read_stored(const std::string& native, bool follow) {
  char text[16];
  // getxattr adds no terminator, so one byte is kept for it. A value longer than 15 bytes fails
  // and reads as no bits.
  const ssize_t length = follow ? ::getxattr(native.c_str(), FS_ATTR_XATTR, text, sizeof text - 1)
                                : ::lgetxattr(native.c_str(), FS_ATTR_XATTR, text, sizeof text - 1);
  if (length <= 0) return 0;
  text[length] = '\0';
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 16);
  if (end == text || *end != '\0') return 0;
  return static_cast<uint32_t>(value) & kStoredBits;
}

// 0, or an engine error number.
int32_t write_stored(const std::string& native, uint32_t stored) {
  // Reads through links, as the calls below write through them. An unchanged value needs no write.
  if (stored == read_stored(native, true)) return 0;
  int result;
  if (stored == 0) {
    result = ::removexattr(native.c_str(), FS_ATTR_XATTR);
    // Another writer may have removed it since the read; the wanted state is reached.
    if (result != 0 && errno == ENODATA) result = 0;
  } else {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(stored));
    result = ::setxattr(native.c_str(), FS_ATTR_XATTR, text, 8, 0);
  }
  if (result != 0 && !no_xattr_support(errno)) return fs_error_from_errno(errno);
  return 0;
}

int32_t write_read_only(const std::string& native, const struct stat& st, bool read_only) {
  if (read_only == !(st.st_mode & S_IWUSR)) return 0;
  mode_t mode = st.st_mode & 07777;
  // Clearing does not restore what setting removed: 0664 becomes 0444, then 0644.
  mode = read_only ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  return ::chmod(native.c_str(), mode) == 0 ? 0 : fs_error_from_errno(errno);
}

}  // namespace

uint32_t fs_stored_attributes(const std::string& native) { return read_stored(native, false); }

uint32_t fs_attributes_of(uint32_t st_mode, bool link_to_directory, const std::string& native) {
  uint32_t attributes = 0;
  // A link's own mode says nothing about its target, and it can hold no user attribute, so neither
  // is consulted.
  if (S_ISLNK(st_mode)) {
    attributes = FS_ATTR_REPARSE_POINT | (link_to_directory ? FS_ATTR_DIRECTORY : 0u);
  } else {
    if (S_ISDIR(st_mode)) attributes |= FS_ATTR_DIRECTORY;
    if (!(st_mode & S_IWUSR)) attributes |= FS_ATTR_READONLY;
    attributes |= read_stored(native, false);
  }
  return attributes ? attributes : static_cast<uint32_t>(FS_ATTR_NORMAL);
}

int32_t fs_write_attributes(const std::string& native, uint32_t attributes) {
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return fs_error_from_errno(errno);
  // Writing the extended attribute needs write permission, so it goes while the file is writable:
  // before the file becomes read-only, after it stops being so.
  const bool read_only = attributes & FS_ATTR_READONLY;
  const uint32_t stored = attributes & kStoredBits;
  if (read_only) {
    const int32_t error = write_stored(native, stored);
    return error ? error : write_read_only(native, st, true);
  }
  const int32_t error = write_read_only(native, st, false);
  return error ? error : write_stored(native, stored);
}

void fs_mark_short_lived(int fd) {
  char text[16];
  // Replaces the whole stored value, which suits a file that has just been created.
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(FS_ATTR_TEMPORARY));
  (void)::fsetxattr(fd, FS_ATTR_XATTR, text, 8, 0);
}
