/*
 * Fills a status record from one statx call plus the attributes derived for the entry. The public
 * calls narrow down to one path: UTF-8 is widened, the wide path is turned into a native one, and
 * the native path is looked up without following a link. When following is asked for and the entry
 * is a link, its resolved path is looked up a second time, so name-dependent bits come from the
 * final name. Inner functions return an error number, which the outer ones pass to fs_fail.
 */
#include "engine/platform/fs_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_attributes.h"
#include "engine/platform/fs_error.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/fs_long_path.h"
#include "engine/platform/fs_path_text.h"

namespace {

constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the name's extension (from its last '.') makes it executable. ASCII only, so it works on
// UTF-8 and on UTF-16 names narrowed unit by unit.
template <typename Char>
bool executable_name(const Char* name, size_t length) {
  static const char* const kExtensions[] = {".exe", ".com", ".cmd", ".bat", ".dll"};
  size_t dot = length;
  // Scans backwards and stops at a separator, so a dot in a directory name is not taken for an
  // extension: "a.exe/tool" finds none.
  for (size_t i = length; i > 0; --i) {
    if (name[i - 1] == Char('.')) {
      dot = i - 1;
      break;
    }
    if (name[i - 1] == Char('/') || name[i - 1] == Char('\\')) break;
  }
  // The four characters include the dot: "tool.EXE" has length 8 and its dot at 4, which passes,
  // while "a.so" leaves 3 and fails.
  if (dot == length || length - dot != 4) return false;
  for (const char* extension : kExtensions) {
    bool same = true;
    for (size_t i = 0; i < 4 && same; ++i) {
      const auto c = name[dot + i];
      same = c < 0x80 && lower(static_cast<char>(c)) == extension[i];
    }
    if (same) return true;
  }
  return false;
}

template <typename Char>
uint16_t mode_from_attributes(uint16_t mode, uint32_t attributes, const Char* name, size_t length) {
  // Old type and execute bits are cleared first, so a mode that already carries them does not mix
  // with the new ones; read and write bits stay.
  mode &= static_cast<uint16_t>(~(FS_MODE_TYPE | FS_MODE_EXEC));
  if (attributes & FS_ATTR_DIRECTORY) return mode | FS_MODE_DIRECTORY | FS_MODE_EXEC;
  mode |= FS_MODE_REGULAR;
  if (name && executable_name(name, length)) mode |= FS_MODE_EXEC;
  return mode;
}

int64_t seconds(const struct statx_timestamp& t) { return t.tv_sec > 0 ? t.tv_sec : 0; }

}  // namespace

uint16_t fs_mode_from_attributes(uint16_t mode, uint32_t attributes, const char16_t* name) {
  // A null name has length 0 and is skipped by the extension test, leaving the execute bit to
  // directories alone.
  return mode_from_attributes(mode, attributes, name, fs_text_length(name));
}

int32_t fs_lstat_at(int dirfd, const char* name, const std::string& native, fs_stat_record* record,
                    fs_identity* identity) {
  struct statx st;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kWanted, &st) != 0)
    return fs_error_from_errno(errno);
  if (identity) {
    // Major number in the upper half, minor in the lower: device 8:1 becomes 0x800000001.
    identity->device = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    identity->inode = st.stx_ino;
  }
  const bool link = S_ISLNK(st.stx_mode);
  bool link_to_directory = false;
  if (link) {
    struct stat target;
    // With no flags fstatat follows the link, unlike the statx above. A link that leads nowhere
    // makes it fail, and counts as not leading to a directory.
    link_to_directory = ::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
  }
  std::memset(record, 0, sizeof *record);
  record->drive = -1;
  // Takes the whole path in native, because name may be relative to dirfd. The write bit below
  // depends on this result, so the attributes must be set first.
  record->attributes = fs_attributes_of(st.stx_mode, link_to_directory, native);
  uint16_t mode = FS_MODE_READ;
  if (!(record->attributes & FS_ATTR_READONLY)) mode |= FS_MODE_WRITE;
  if (link)
    mode |= FS_MODE_SYMLINK;
  else
    mode = mode_from_attributes(mode, record->attributes, native.c_str(), native.size());
  // Copies the owner bits to group and others: 0x100 alone becomes 0x124, and 0x1C0 becomes 0x1FF.
  const uint16_t permissions = mode & (FS_MODE_READ | FS_MODE_WRITE | FS_MODE_EXEC);
  record->mode = mode | (permissions >> 3) | (permissions >> 6);
  record->size = link || S_ISDIR(st.stx_mode) ? 0.0 : static_cast<double>(st.stx_size);
  record->access_time = seconds(st.stx_atime);
  record->modification_time = seconds(st.stx_mtime);
  // Asking for the birth time does not ensure it; stx_mask tells whether the file system supplied
  // it.
  if (st.stx_mask & STATX_BTIME) {
    record->creation_time = seconds(st.stx_btime);
  } else {
    const auto& earlier = st.stx_ctime.tv_sec < st.stx_mtime.tv_sec ? st.stx_ctime : st.stx_mtime;
    record->creation_time = seconds(earlier);
  }
  return 0;
}

int32_t fs_stat_native(const std::string& native, bool follow, fs_stat_record* record) {
  int32_t error = fs_lstat_at(AT_FDCWD, native.c_str(), native, record);
  // The whole type field is compared, since the link type 0xA000 shares its 0x8000 bit with
  // regular files.
  if (error != 0 || !follow || (record->mode & FS_MODE_TYPE) != FS_MODE_SYMLINK) return error;
  // A link: describe what it finally leads to, under its final name.
  char* target = ::realpath(native.c_str(), nullptr);
  // On this failure the record still holds the status of the link itself, so callers must go by
  // the return value.
  if (!target) return fs_error_from_errno(errno);
  const std::string final_path(target);
  std::free(target);
  return fs_lstat_at(AT_FDCWD, final_path.c_str(), final_path, record);
}

namespace {

int32_t stat_w(const char16_t* path, fs_stat_record* record, bool follow) {
  if (!path || !*path || !record) return fs_fail(ERR_RT_EINVAL);
  std::string native;
  int32_t error = fs_native_path_w(path, native);
  if (error == 0) error = fs_stat_native(native, follow, record);
  return error == 0 ? 0 : fs_fail(error);
}

int32_t stat_utf8(const char* path, fs_stat_record* record, bool follow) {
  if (!path || !*path || !record) return fs_fail(ERR_RT_EINVAL);
  std::u16string wide;
  // The length limit applies to UTF-16 units, not bytes: a two-byte UTF-8 character counts once, a
  // four-byte one twice.
  if (!fs_text_to_utf16(path, wide)) return fs_fail(ERR_RT_ENAMETOOLONG);
  return stat_w(wide.c_str(), record, follow);
}

}  // namespace

int32_t fs_stat_w(const char16_t* path, fs_stat_record* record) { return stat_w(path, record, true); }
int32_t fs_lstat_w(const char16_t* path, fs_stat_record* record) { return stat_w(path, record, false); }
int32_t fs_stat(const char* path, fs_stat_record* record) { return stat_utf8(path, record, true); }
int32_t fs_lstat(const char* path, fs_stat_record* record) { return stat_utf8(path, record, false); }
