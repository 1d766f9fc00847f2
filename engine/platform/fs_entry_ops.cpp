/*
 * Carries out the file layer's operations on names: access tests, directory creation, renames,
 * deletions, times and attributes. The UTF-8 functions convert their paths and call the _w forms,
 * which turn the path into a native one, make the system call and report failure through fs_fail
 * or fs_fail_errno. Only fs_access_w has a third result, 1 for a file that is busy. No state is
 * kept between calls.
 */
#include "engine/platform/fs_entry_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "engine/platform/err_numbers.h"
#include "engine/platform/fs_attributes.h"
#include "engine/platform/fs_error.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/fs_long_path.h"
#include "engine/platform/fs_path_text.h"
#include "engine/platform/fs_share_lock.h"

namespace {

// Runs op on the UTF-16 form of a UTF-8 path; the UTF-8 operations are only this conversion.
template <typename Op>
int32_t with_wide(const char* path, Op op) {
  // A null or empty path is refused before conversion. Text that cannot be converted is reported
  // as a name that is too long.
  if (!path || !*path) return fs_fail(ERR_RT_EINVAL);
  std::u16string wide;
  if (!fs_text_to_utf16(path, wide)) return fs_fail(ERR_RT_ENAMETOOLONG);
  // The pointer is valid only until op returns, as wide is a local of this call.
  return op(wide.c_str());
}

// Takes the system call itself as its argument, so errno is read before anything else can change
// it.
int32_t result_of(int result) { return result == 0 ? 0 : fs_fail_errno(errno); }

// The access test of a file: 0, 1 (held by another open), or -1.
int32_t access_file(const std::string& native, const struct stat& st, int32_t access, int32_t deny) {
  const bool writing = access != FS_O_RDONLY;
  // O_NONBLOCK keeps the open from waiting for the other end of a FIFO, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int os_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (writing && !(st.st_mode & S_IWUSR)) {
    // Read-only: writable for whoever may clear the attribute. The share test needs a descriptor
    // only, so a read-only one serves without touching the file.
    const uid_t user = ::geteuid();
    // Linux lets only the owner or a privileged user change a file's mode, so others could not
    // clear the attribute.
    if (user != 0 && user != st.st_uid) return fs_fail_errno(EACCES);
    os_flags |= O_RDONLY;
  } else {
    os_flags |= access == FS_O_RDONLY ? O_RDONLY : access == FS_O_WRONLY ? O_WRONLY : O_RDWR;
  }
  int fd;
  do {
    fd = ::open(native.c_str(), os_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int32_t number = fs_error_from_errno(errno);
    return number == ERR_RT_BUSY_RESOURCE ? 1 : fs_fail(number);  // a running program: busy
  }
  // Passes the access asked for, not the one the descriptor was opened with, since a read-only
  // file is tested for writing through an O_RDONLY descriptor.
  const int32_t share = fs_share_check(fd, access, deny);
  ::close(fd);
  return share == 0 ? 0 : 1;
}

}  // namespace

int32_t fs_access_w(const char16_t* path, int32_t mode) {
  std::string native;
  const int32_t error = fs_native_path_w(path, native);
  if (error != 0) return fs_fail(error);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return fs_fail_errno(errno);
  int32_t access = mode & FS_O_ACCMODE;
  // With both low bits set the value is none of the three accesses, so the stricter read and write
  // test is used.
  if (access == FS_O_ACCMODE) access = FS_O_RDWR;
  if (S_ISDIR(st.st_mode)) {
    const int wanted = R_OK | (access != FS_O_RDONLY ? W_OK : 0);
    // AT_EACCESS tests the effective user and group, as a real open would; plain faccessat uses
    // the real ones.
    return result_of(::faccessat(AT_FDCWD, native.c_str(), wanted, AT_EACCESS));
  }
  return access_file(native, st, access, mode & (FS_O_DENY_READ | FS_O_DENY_WRITE));
}

int32_t fs_mkdir_w(const char16_t* path, int32_t /*mode: not used, as designed*/) {
  std::string native;
  const int32_t error = fs_native_path_w(path, native);
  if (error != 0) return fs_fail(error);
  return result_of(::mkdir(native.c_str(), 0777));
}

int32_t fs_rename_w(const char16_t* old_path, const char16_t* new_path) {
  std::string from, to;
  int32_t error = fs_native_path_w(old_path, from);
  // The new path is converted only if the old one succeeded, so the first error is the one
  // reported.
  if (error == 0) error = fs_native_path_w(new_path, to);
  if (error != 0) return fs_fail(error);
  struct stat target;
  // lstat sees a link to a directory as a link, so it is replaced like a file. Renaming a
  // directory to its own identical path goes to plain rename, which does nothing and succeeds.
  if (::lstat(to.c_str(), &target) == 0 && S_ISDIR(target.st_mode) && from != to) {
    // Linux would replace an empty directory; the engine replaces files only.
    return result_of(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
  }
  return result_of(::rename(from.c_str(), to.c_str()));
}

int32_t fs_unlink_w(const char16_t* path) {
  std::string native;
  const int32_t error = fs_native_path_w(path, native);
  if (error != 0) return fs_fail(error);
  return result_of(::unlink(native.c_str()));
}

int32_t fs_rmdir_w(const char16_t* path) {
  std::string native;
  const int32_t error = fs_native_path_w(path, native);
  if (error != 0) return fs_fail(error);
  struct stat entry, target;
  // rmdir refuses a symbolic link, so a link to a directory is unlinked; the directory behind it
  // stays and need not be empty. A dangling link or one to a file falls through to rmdir and fails
  // there.
  if (::lstat(native.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode) && ::stat(native.c_str(), &target) == 0 &&
      S_ISDIR(target.st_mode))
    return result_of(::unlink(native.c_str()));  // a link to a directory goes like a directory
  return result_of(::rmdir(native.c_str()));
}

int32_t fs_set_times_w(const char16_t* path, int64_t access_time, int64_t modification_time) {
  std::string native;
  const int32_t error = fs_native_path_w(path, native);
  if (error != 0) return fs_fail(error);
  // utimensat expects the access time first and the modification time second. The nanoseconds stay
  // zero, so times are set to whole seconds.
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(access_time);
  times[1].tv_sec = static_cast<time_t>(modification_time);
  return result_of(::utimensat(AT_FDCWD, native.c_str(), times, 0));
}

int32_t fs_set_attributes_w(const char16_t* path, uint32_t attributes) {
  std::string native;
  int32_t error = fs_native_path_w(path, native);
  if (error != 0) return fs_fail(error);
  // FS_ATTR_NORMAL clears every settable bit; any other value gives the settable bits their new state.
  const uint32_t settable = attributes == FS_ATTR_NORMAL ? 0u : (attributes & FS_ATTR_SETTABLE);
  error = fs_write_attributes(native, settable);
  return error == 0 ? 0 : fs_fail(error);
}

int32_t fs_access(const char* path, int32_t mode) {
  return with_wide(path, [mode](const char16_t* p) { return fs_access_w(p, mode); });
}
int32_t fs_mkdir(const char* path, int32_t mode) {
  return with_wide(path, [mode](const char16_t* p) { return fs_mkdir_w(p, mode); });
}
int32_t fs_rename(const char* old_path, const char* new_path) {
  // The conversions are nested so that the old path's UTF-16 text is still alive when fs_rename_w
  // runs.
  return with_wide(old_path, [new_path](const char16_t* from) {
    return with_wide(new_path, [from](const char16_t* to) { return fs_rename_w(from, to); });
  });
}
int32_t fs_unlink(const char* path) { return with_wide(path, fs_unlink_w); }
int32_t fs_set_times(const char* path, int64_t access_time, int64_t modification_time) {
  return with_wide(path, [=](const char16_t* p) { return fs_set_times_w(p, access_time, modification_time); });
}
int32_t fs_set_attributes(const char* path, uint32_t attributes) {
  return with_wide(path, [attributes](const char16_t* p) { return fs_set_attributes_w(p, attributes); });
}
